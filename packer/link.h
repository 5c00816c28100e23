// `torvel-pack link`: a block file made into a launcher, written from the
// launcher torvel-pack carries as `build` writes one.
#pragma once

#include <filesystem>
#include <optional>

#include "packer/architecture.h"
#include "packer/pack_options.h"

namespace torvel::pack {

// Any file that begins with the block's magic is taken as the block and
// the times record behind it (locate_block), unchecked past the magic, so
// tests can build launchers around damaged blocks and records; a launcher,
// or a file without the magic, is refused. But a caching launcher's block
// must not hold an entry under a name its copy keeps for itself, so with a
// cache name the entries are read as far as they can be and such a name is
// refused. The launcher is the one for the main program's processor when
// its first bytes are an ELF program's, else the one for `target` (--target,
// by default this machine's processor); see launcher_target.h.
// `output` appears complete or not at all, mode 0755 under the umask.
void link_block_file(const std::filesystem::path& block, const std::filesystem::path& output,
                     const LauncherOptions& options, const std::optional<Architecture>& target);

}  // namespace torvel::pack
