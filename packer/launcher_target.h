// Which launcher a packed program gets: the one for its main program's
// processor. A "#!" script says nothing of its processor, and a block file
// whose main program cannot be read says nothing either: there --target
// decides, by default the processor torvel-pack runs on.
#pragma once

#include <optional>
#include <string>

#include "packer/architecture.h"

namespace torvel::pack {

// `requested`: --target, when given. `program`: the main program's
// processor, when it is an ELF program; `shown` names it in a message.
// Throws PackError (usage) when --target names another processor than the
// main program's.
Architecture choose_launcher(const std::optional<Architecture>& requested,
                             const std::optional<Architecture>& program, const std::string& shown);

}  // namespace torvel::pack
