// Linking a launcher executable: the compiler driver assembles the block's
// assembler text and links it with the prebuilt launcher object, so the
// launcher's code is never recompiled per application.
#pragma once

#include <filesystem>

#include "packer/link_workspace.h"
#include "packer/pack_options.h"

namespace torvel::pack {

// Links the launcher object with an empty block's section, the options
// record made from `options` and the block's reference, inside the
// workspace (LinkWorkspace::kLinkedName). The compiler driver is CC split at
// blanks, or "cc". launcher_image.h puts the block in.
std::filesystem::path link_empty_launcher(const LinkWorkspace& workspace, const std::filesystem::path& launcher_object,
                                          const LauncherOptions& options);

// `torvel-pack link`: any file is taken as the block, unchecked, so tests
// can build launchers around damaged blocks. `output` appears complete or
// not at all, mode 0755 under the umask.
void link_block_file(const std::filesystem::path& block, const std::filesystem::path& output,
                     const std::filesystem::path& launcher_object, const LauncherOptions& options);

}  // namespace torvel::pack
