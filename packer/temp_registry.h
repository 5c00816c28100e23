// Temporary files that an interrupted packer removes on its way out
// (SIGINT, SIGTERM, SIGHUP), so a ^C leaves no half-written output.
#pragma once

#include <filesystem>

namespace torvel::pack {

void install_interrupt_cleanup();
void register_temporary_path(const std::filesystem::path& path);
void unregister_temporary_path(const std::filesystem::path& path);

}  // namespace torvel::pack
