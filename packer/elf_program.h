// The one reader of an ELF program's header and program headers, as the
// kernel reads them to start it: class, machine, type, entry point, the
// PT_LOAD segments, the program interpreter (PT_INTERP) and where the
// dynamic segment lies (PT_DYNAMIC). Section headers are never used, so a
// stripped file reads as well as any. The file may be anything: nothing
// here throws, every offset and count is bounded by the file.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/byte_sink.h"

namespace torvel::pack {

bool has_elf_magic(Bytes head);

// What the identification bytes and the header say the file is for.
enum class ElfTarget {
  x86_64,            // 64-bit, little-endian, x86-64: the one the launcher runs
  aarch64,           // 64-bit, little-endian, AArch64
  other_32_bit,      // 32-bit little-endian, of `machine`
  other_machine,     // 64-bit little-endian, of `machine`
  big_or_unknown,    // big-endian, or of no class this reader knows
  cut_short,         // a 64-bit little-endian file whose header is cut short
};

struct ElfIdentity {
  ElfTarget target = ElfTarget::big_or_unknown;
  // The header's e_machine; nullopt when a 32-bit header is cut short.
  std::optional<unsigned> machine;
};

// For a file with the ELF magic.
ElfIdentity identify_elf(Bytes file);

// "AArch64", "32-bit x86": an ELF header's machine for a message.
std::string elf_machine_name(unsigned machine);

// The file part of a PT_LOAD segment: where the loader maps file bytes.
struct LoadedRange {
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct ElfProgram {
  std::uint16_t type = ET_NONE;
  std::uint64_t entry = 0;
  std::vector<LoadedRange> loads;
  // PT_INTERP's name, up to its NUL.
  std::optional<std::string> interpreter;
  std::optional<Elf64_Phdr> dynamic_segment;
  // Every program header as stored, in the table's order, for a caller
  // that rewrites them (elf_rewrite.h).
  std::vector<Elf64_Phdr> headers;
};

enum class ElfProblem {
  none,
  header_cut_short,
  headers_counted_elsewhere,  // e_phnum is PN_XNUM
  header_entry_size,          // e_phentsize is not that of Elf64_Phdr
  headers_beyond_end,
  interpreter_beyond_end,
  interpreter_too_long,
  interpreter_not_ended,
  two_interpreters,
  two_dynamic_segments,
};

// Why a file could not be read, to follow "could not be read: ".
std::string describe(ElfProblem problem);

struct ElfProgramReading {
  ElfProblem problem = ElfProblem::none;
  ElfProgram program;  // when there is no problem
};

// For an x86-64 or AArch64 file (identify_elf). Reads the program headers of any
// type; a caller that only loads ET_EXEC and ET_DYN asks only of those.
ElfProgramReading read_elf_program(Bytes file);

// Where `size` bytes at `address` lie in the file: inside the file part of
// one PT_LOAD segment, and inside the file.
std::optional<std::uint64_t> file_offset(const ElfProgram& program, Bytes file, std::uint64_t address,
                                         std::uint64_t size);

}  // namespace torvel::pack
