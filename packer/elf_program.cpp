/*
 * Turns the raw bytes of an ELF file into an ElfProgram, and turns the addresses that program uses
 * back into file offsets. identify_elf looks only at the class, byte order and machine;
 * read_elf_program then walks the program headers, handing each to take_segment, and reads the
 * interpreter's name once the walk is over. A problem found on the way ends the reading as an
 * ElfProblem, which describe puts into words. file_offset works on the PT_LOAD ranges gathered in
 * that walk, so it needs a program that was read without a problem.
 */
#include "packer/elf_program.h"

#include <cstring>

#include "packer/read_at.h"

namespace torvel::pack {

namespace {

// The longest program interpreter the kernel takes (PATH_MAX).
constexpr std::uint64_t kLongestInterpreter = 4096;

// Compares by subtraction because offset + size could wrap around for values taken from the file.
// In a file of 100 bytes, offset 90 with size 10 fits and size 11 does not; offset 100 fits only
// with size 0.
bool lies_in(Bytes file, std::uint64_t offset, std::uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

ElfProblem read_interpreter(Bytes file, const Elf64_Phdr& segment, ElfProgram& program) {
  if (!lies_in(file, segment.p_offset, segment.p_filesz)) return ElfProblem::interpreter_beyond_end;
  if (segment.p_filesz > kLongestInterpreter) return ElfProblem::interpreter_too_long;
  const char* start = reinterpret_cast<const char*>(file.data() + segment.p_offset);
  // The bounds check above must come first, as this scans p_filesz bytes. An empty segment holds
  // no NUL and ends as interpreter_not_ended; bytes after the first NUL are dropped.
  const void* end = std::memchr(start, '\0', segment.p_filesz);
  if (end == nullptr) return ElfProblem::interpreter_not_ended;
  program.interpreter.emplace(start, static_cast<size_t>(static_cast<const char*>(end) - start));
  return ElfProblem::none;
}

// A well-formed program has at most one program interpreter and one
// dynamic segment. A file with two of either is refused as damaged rather
// than one of them picked: the kernel and the loader need not pick the
// one chosen here, so no answer about such a file could be trusted.
ElfProblem take_segment(const Elf64_Phdr& segment, ElfProgram& program, std::optional<Elf64_Phdr>& interpreter) {
  switch (segment.p_type) {
    // Keeps p_filesz, not p_memsz: memory beyond the file part is zero-filled and has no file
    // offset to give.
    case PT_LOAD: program.loads.push_back({segment.p_vaddr, segment.p_offset, segment.p_filesz}); break;
    case PT_INTERP:
      if (interpreter) return ElfProblem::two_interpreters;
      interpreter = segment;
      break;
    case PT_DYNAMIC:
      if (program.dynamic_segment) return ElfProblem::two_dynamic_segments;
      program.dynamic_segment = segment;
      break;
    default: break;
  }
  return ElfProblem::none;
}

}  // namespace

bool has_elf_magic(Bytes head) { return head.size() >= SELFMAG && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0; }

ElfIdentity identify_elf(Bytes file) {
  const auto elf_class = read_at<unsigned char>(file, EI_CLASS);
  const auto data = read_at<unsigned char>(file, EI_DATA);
  // An optional without a value equals no constant, so a file too short for these two bytes fails
  // both class tests and comes back as big_or_unknown.
  if (elf_class == ELFCLASS32 && data == ELFDATA2LSB) {
    const auto header = read_at<Elf32_Ehdr>(file, 0);
    if (!header) return {ElfTarget::other_32_bit, std::nullopt};
    return {ElfTarget::other_32_bit, header->e_machine};
  }
  if (elf_class != ELFCLASS64 || data != ELFDATA2LSB) return {};
  const auto header = read_at<Elf64_Ehdr>(file, 0);
  if (!header) return {ElfTarget::cut_short, std::nullopt};
  if (header->e_machine == EM_X86_64) return {ElfTarget::x86_64, header->e_machine};
  if (header->e_machine == EM_AARCH64) return {ElfTarget::aarch64, header->e_machine};
  return {ElfTarget::other_machine, header->e_machine};
}

// A machine without a case keeps its number: 62, x86-64, gives "machine 62".
std::string elf_machine_name(unsigned machine) {
  switch (machine) {
    case EM_386: return "32-bit x86";
    case EM_ARM: return "32-bit ARM";
    case EM_AARCH64: return "AArch64";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "64-bit PowerPC";
    case EM_S390: return "IBM Z";
    case EM_MIPS: return "MIPS";
    default: return "machine " + std::to_string(machine);
  }
}

std::string describe(ElfProblem problem) {
  switch (problem) {
    case ElfProblem::none: return {};
    case ElfProblem::header_cut_short: return "its header is cut short";
    case ElfProblem::headers_counted_elsewhere: return "its program headers are counted in its first section header";
    case ElfProblem::header_entry_size: return "its program headers are of an unexpected size";
    case ElfProblem::headers_beyond_end: return "its program headers lie beyond its end";
    case ElfProblem::interpreter_beyond_end: return "its program interpreter's name lies beyond its end";
    case ElfProblem::interpreter_too_long: return "its program interpreter's name is longer than the kernel takes";
    case ElfProblem::interpreter_not_ended: return "its program interpreter's name is not ended";
    case ElfProblem::two_interpreters: return "it names more than one program interpreter";
    case ElfProblem::two_dynamic_segments: return "it has more than one dynamic segment";
  }
  return {};
}

ElfProgramReading read_elf_program(Bytes file) {
  ElfProgramReading reading;
  const auto header = read_at<Elf64_Ehdr>(file, 0);
  if (!header) return {ElfProblem::header_cut_short, {}};
  reading.program.type = header->e_type;
  reading.program.entry = header->e_entry;
  // On a problem, the type and entry point are still those of the header.
  auto refuse = [&reading](ElfProblem problem) {
    reading.problem = problem;
    // The braces fill ElfProgram by position, so they must follow its field order. Clearing the
    // rest keeps a caller from using segments gathered before the problem.
    reading.program = {reading.program.type, reading.program.entry, {}, {}, {}, {}};
    return reading;
  };
  // PN_XNUM is a marker, not a count, so it must be caught before the loop takes it for one.
  if (header->e_phnum == PN_XNUM) return refuse(ElfProblem::headers_counted_elsewhere);
  // The loop steps by sizeof(Elf64_Phdr), so any other stored size would misread every header
  // after the first. With no headers the size does not matter.
  if (header->e_phnum > 0 && header->e_phentsize != sizeof(Elf64_Phdr)) return refuse(ElfProblem::header_entry_size);
  std::optional<Elf64_Phdr> interpreter;
  for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
    const auto segment = read_at<Elf64_Phdr>(file, header->e_phoff, i * sizeof(Elf64_Phdr));
    if (!segment) return refuse(ElfProblem::headers_beyond_end);
    reading.program.headers.push_back(*segment);
    if (const ElfProblem problem = take_segment(*segment, reading.program, interpreter); problem != ElfProblem::none) {
      return refuse(problem);
    }
  }
  // Waits for the whole table, so a second PT_INTERP is reported before any fault in the first
  // one's name.
  if (interpreter) {
    if (const ElfProblem problem = read_interpreter(file, *interpreter, reading.program); problem != ElfProblem::none) {
      return refuse(problem);
    }
  }
  return reading;
}

// With a load at address 0x1000, offset 0x200 and size 0x300, address 0x1100 lies 0x100 into it
// and gives offset 0x300. Up to 0x200 bytes fit from there; a longer range moves on to the next
// load, and one that spans two loads is found in neither.
std::optional<std::uint64_t> file_offset(const ElfProgram& program, Bytes file, std::uint64_t address,
                                         std::uint64_t size) {
  for (const LoadedRange& load : program.loads) {
    if (address < load.address) continue;
    const std::uint64_t into = address - load.address;
    if (into > load.size || size > load.size - into) continue;
    std::uint64_t offset;
    // The first load that holds the range decides: when its offset wraps or points past the file,
    // later loads are not tried.
    if (__builtin_add_overflow(load.offset, into, &offset)) return std::nullopt;
    if (!lies_in(file, offset, size)) return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

}  // namespace torvel::pack
