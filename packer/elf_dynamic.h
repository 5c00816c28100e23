// What one ELF file asks of the dynamic loader, read from its bytes as the
// loader reads them: the program headers, the dynamic segment, and the
// string table and version needs it points to, their addresses turned into
// file offsets through the PT_LOAD segments. Section headers are never
// used, so a stripped file reads as well as any. The file may be anything:
// nothing here throws, and a damaged file comes back with why it could not
// be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "packer/byte_sink.h"

namespace torvel::pack {

// One symbol version a file requires of a library (DT_VERNEED): the
// library's name as the file needs it, and the version's name.
struct VersionNeed {
  std::string library;
  std::string version;
};

struct ElfDynamic {
  // ET_EXEC or ET_DYN: a file the loader or the kernel would load.
  bool loadable = false;
  // ET_EXEC, or ET_DYN with a program interpreter or the PIE flag.
  bool program = false;
  std::string interpreter{};  // PT_INTERP; empty when there is none
  std::vector<std::string> needed{};  // DT_NEEDED, in their order
  std::string soname{};
  // As stored, ':'-separated; nullopt when absent (empty is an element).
  std::optional<std::string> rpath{};
  std::optional<std::string> runpath{};
  // Weak version needs are left out: a missing one does not stop a load.
  std::vector<VersionNeed> version_needs{};
};

enum class ElfOutcome {
  not_elf,  // no ELF magic
  read,     // an x86-64 ELF file, read
  foreign,  // an ELF file for another processor or 32 bits: not read
  damaged,  // could not be read
};

struct ElfReading {
  ElfOutcome outcome = ElfOutcome::not_elf;
  ElfDynamic dynamic;  // when read
  // foreign: "an ELF file for 32-bit x86"; damaged: what is wrong, to
  // follow "could not be read: ".
  std::string why;
};

bool has_elf_magic(Bytes head);

ElfReading read_elf_dynamic(Bytes file);

}  // namespace torvel::pack
