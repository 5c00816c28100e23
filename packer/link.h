// A block into a launcher executable: the block is assembled into a
// read-only section of its own and linked with the prebuilt launcher
// object, so the launcher's code is never recompiled per application.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace torvel::pack {

// TORVEL_PACK_LAUNCHER_OBJECT, else beside this program's install
// (<bindir>/../lib/torvel-onefile/torvel_launcher.o).
std::filesystem::path find_launcher_object();

// A private directory below TMPDIR holding the block and the assembler
// file under fixed names, removed with everything in it.
class LinkWorkspace {
 public:
  LinkWorkspace();
  ~LinkWorkspace();
  LinkWorkspace(const LinkWorkspace&) = delete;
  LinkWorkspace& operator=(const LinkWorkspace&) = delete;

  std::filesystem::path block_path() const;
  // Links the block found at block_path() into `output`, which appears
  // complete or not at all, mode 0755 under the umask.
  void link(const std::filesystem::path& output, const std::filesystem::path& launcher_object);

 private:
  std::filesystem::path directory_;
};

// `torvel-pack link`: any file is taken as the block, unchecked, so tests
// can build launchers around damaged blocks.
void link_block_file(const std::filesystem::path& block, const std::filesystem::path& output,
                     const std::filesystem::path& launcher_object);

// The assembler text that carries "block.bin" into the launcher.
std::string payload_assembly();

// The compiler driver: CC split at blanks, or "cc".
std::vector<std::string> compiler_command();

}  // namespace torvel::pack
