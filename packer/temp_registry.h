// Temporary files and directory trees that an interrupted packer removes on
// its way out (SIGINT, SIGTERM, SIGHUP), so a ^C leaves no half-written
// output.
#pragma once

#include <filesystem>

namespace torvel::pack {

void install_interrupt_cleanup();
void register_temporary_path(const std::filesystem::path& path);
// A directory, removed with everything below it.
void register_temporary_tree(const std::filesystem::path& path);
// Either kind.
void unregister_temporary_path(const std::filesystem::path& path);

}  // namespace torvel::pack
