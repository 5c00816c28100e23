// Temporary files and directories that an interrupted packer removes on its
// way out (SIGINT, SIGTERM, SIGHUP), so a ^C leaves no half-written output.
#pragma once

#include <filesystem>

namespace torvel::pack {

void install_interrupt_cleanup();
// Directories are removed after the files, so register a directory before
// the files inside it.
void register_temporary_path(const std::filesystem::path& path, bool is_directory = false);
void unregister_temporary_path(const std::filesystem::path& path);

}  // namespace torvel::pack
