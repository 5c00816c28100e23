// The one reader of what an ELF file asks of the dynamic loader, read from
// its bytes as the loader reads them: the dynamic segment the program
// headers name (elf_program.h), and the string table and version needs it
// points to, their addresses turned into file offsets through the PT_LOAD
// segments. The file may be anything: nothing here throws, and a damaged
// file comes back with why it could not be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/architecture.h"
#include "packer/byte_sink.h"
#include "packer/elf_program.h"

namespace torvel::pack {

// One symbol version a file requires of a library (DT_VERNEED): the
// library's name as the file needs it, and the version's name.
struct VersionNeed {
  std::string library;
  std::string version;
};

// What the dynamic segment names, before its strings are read. The last
// entry of a kind counts, as it does for the loader; DT_NEEDED adds up.
struct DynamicEntries {
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> soname;
  std::optional<std::uint64_t> rpath;
  std::optional<std::uint64_t> runpath;
  std::optional<std::uint64_t> string_table;
  std::optional<std::uint64_t> string_table_size;
  std::optional<std::uint64_t> version_needs;
  std::optional<std::uint64_t> version_need_count;
  std::uint64_t flags_1 = 0;
};

struct DynamicEntriesReading {
  std::optional<DynamicEntries> entries;  // none without a dynamic segment
  std::string why;                        // when the segment could not be read
};

// The entries of the program's dynamic segment, up to DT_NULL.
DynamicEntriesReading read_dynamic_entries(Bytes file, const ElfProgram& program);

struct DynamicTableReading {
  std::vector<Elf64_Dyn> entries;  // as stored, before DT_NULL
  std::string why;                 // when the segment could not be read
};

// The dynamic segment's entries as stored, up to DT_NULL, for a caller that
// writes a new segment from them (elf_rewrite.h); the same rules as
// read_dynamic_entries.
DynamicTableReading read_dynamic_table(Bytes file, const Elf64_Phdr& segment);

// ET_EXEC, or ET_DYN with a program interpreter or the PIE flag.
bool is_program(const ElfProgram& program, const DynamicEntries& entries);
// A program loader, the dynamic linker itself: a shared object that runs on
// its own, with an entry point and neither a program interpreter, the PIE
// flag nor a library it needs.
bool is_program_loader(const ElfProgram& program, const DynamicEntries& entries);

struct ElfDynamic {
  Architecture architecture = Architecture::x86_64;
  // ET_EXEC or ET_DYN: a file the loader or the kernel would load.
  bool loadable = false;
  bool program = false;         // is_program
  bool program_loader = false;  // is_program_loader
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
  read,     // an ELF file of an Architecture, read
  foreign,  // an ELF file for any other processor or 32 bits: not read
  damaged,  // could not be read
};

struct ElfReading {
  ElfOutcome outcome = ElfOutcome::not_elf;
  ElfDynamic dynamic;  // when read
  // foreign: "an ELF file for 32-bit x86"; damaged: what is wrong, to
  // follow "could not be read: ".
  std::string why;
};

ElfReading read_elf_dynamic(Bytes file);

}  // namespace torvel::pack
