// The private directory a launcher is linked in: below TMPDIR, holding the
// assembler text, its object, the linker script and the linked launcher
// under fixed names, and removed with everything in it, on an interrupt as
// well.
#pragma once

#include <filesystem>

namespace torvel::pack {

class LinkWorkspace {
 public:
  // The compiler runs inside the directory and is given these relative
  // names. The object's name ends up in the launcher's symbol table, so it
  // is the same in every link, and it keeps its older word, "payload":
  // another name would change the bytes of every launcher.
  static constexpr char kAssemblyName[] = "block.S";
  static constexpr char kObjectName[] = "payload.o";
  static constexpr char kLinkerScriptName[] = "block_last.ld";
  static constexpr char kLinkedName[] = "launcher";
  static constexpr const char* kNames[] = {kAssemblyName, kObjectName, kLinkerScriptName, kLinkedName};

  LinkWorkspace();
  ~LinkWorkspace();
  LinkWorkspace(const LinkWorkspace&) = delete;
  LinkWorkspace& operator=(const LinkWorkspace&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace torvel::pack
