// The private directory a launcher is linked in: below TMPDIR, holding the
// block, its assembler text and that text's object under fixed names, and
// removed with everything in it, on an interrupt as well.
#pragma once

#include <filesystem>

namespace torvel::pack {

class LinkWorkspace {
 public:
  // The compiler runs inside the directory and is given these relative
  // names. The object's name ends up in the launcher's symbol table, so it
  // is the same in every link, and it keeps its older word, "payload":
  // another name would change the bytes of every launcher.
  static constexpr char kBlockName[] = "block.bin";
  static constexpr char kAssemblyName[] = "block.S";
  static constexpr char kObjectName[] = "payload.o";

  LinkWorkspace();
  ~LinkWorkspace();
  LinkWorkspace(const LinkWorkspace&) = delete;
  LinkWorkspace& operator=(const LinkWorkspace&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path block_path() const;

 private:
  std::filesystem::path directory_;
};

}  // namespace torvel::pack
