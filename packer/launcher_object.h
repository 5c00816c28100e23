// Where the prebuilt launcher object is found: the one piece of the launcher
// the packer links, never recompiled per application.
#pragma once

#include <filesystem>

namespace torvel::pack {

// TORVEL_PACK_LAUNCHER_OBJECT, else beside this program's install
// (<bindir>/../lib/torvel-onefile/torvel_launcher.o).
std::filesystem::path find_launcher_object();

}  // namespace torvel::pack
