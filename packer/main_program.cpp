/*
 * Decides from a file's leading bytes and, for ELF, its headers whether it can be started as a
 * program. judge_program() picks the judge by magic number: judge_script() takes the interpreter
 * from the "#!" line, while judge_elf() checks processor, file type, header damage and finally
 * what kind of ET_DYN file it is. A refusal is returned in the verdict as a phrase, not thrown,
 * and an accepted file leaves that field unset.
 */
#include "packer/main_program.h"

#include <elf.h>

#include <cstring>
#include <string_view>

#include "packer/elf_dynamic.h"
#include "packer/elf_program.h"

namespace torvel::pack {

namespace {

ProgramVerdict refuse(std::string why) { return {std::move(why), {}, {}}; }

// Relies on the caller having matched "#!", so the scan starts at index 2. In "#! /bin/sh -e" it
// skips the blank to 3 and stops at 10, giving "/bin/sh"; the argument is left out.
ProgramVerdict judge_script(Bytes file) {
  const size_t head = std::min(file.size(), kScriptHeadSize);
  const std::string_view line(reinterpret_cast<const char*>(file.data()), head);
  auto ends_name = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; };
  size_t start = 2;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = start;
  while (end < line.size() && !ends_name(line[end])) ++end;
  if (end == start) return refuse("starts with \"#!\" but names no interpreter");
  // Only a name that fills the head without a blank, newline or NUL gets here. In a shorter file
  // the end of the file also ends the name.
  if (end == kScriptHeadSize) {
    return refuse("names an interpreter on its \"#!\" line that does not end within the " +
                  std::to_string(kScriptHeadSize) + " bytes the kernel reads");
  }
  return {{}, std::string(line.substr(start, end - start)), {}};
}

ProgramVerdict refuse_damaged(const std::string& why) { return refuse("is a damaged ELF file: " + why); }

// The program-header problems that leave the headers themselves unread
// keep the words they have always had.
ProgramVerdict refuse_damaged(ElfProblem problem) {
  switch (problem) {
    case ElfProblem::headers_counted_elsewhere:
    case ElfProblem::header_entry_size:
    case ElfProblem::headers_beyond_end: return refuse_damaged("its program headers lie outside it");
    default: return refuse_damaged(describe(problem));
  }
}

constexpr char kRunsOnlyX86_64[] = "; the launcher runs x86-64 programs";

ProgramVerdict judge_elf(Bytes file) {
  // The processor is settled first, so the program headers are read only for an x86-64 file.
  const ElfIdentity identity = identify_elf(file);
  switch (identity.target) {
    case ElfTarget::other_32_bit:
      // The machine can be unset for this target, hence the fallback; the case for other machines
      // below dereferences it unchecked and relies on identify_elf() having set it.
      return refuse("is an ELF file for " + (identity.machine ? elf_machine_name(*identity.machine) : "32 bits") +
                    kRunsOnlyX86_64);
    case ElfTarget::big_or_unknown:
      return refuse(std::string("is an ELF file for a big-endian or unknown processor") + kRunsOnlyX86_64);
    case ElfTarget::cut_short: return refuse_damaged("its header is cut short");
    case ElfTarget::other_machine:
    case ElfTarget::aarch64:
      return refuse("is an ELF file for " + elf_machine_name(*identity.machine) + kRunsOnlyX86_64);
    case ElfTarget::x86_64: break;
  }
  const ElfProgramReading reading = read_elf_program(file);
  switch (reading.program.type) {
    case ET_EXEC:
    case ET_DYN: break;
    case ET_REL: return refuse("is an object file, not a program: link it into one");
    case ET_CORE: return refuse("is a core dump, not a program");
    default: return refuse("is an ELF file of type " + std::to_string(reading.program.type) + ", not a program");
  }
  // Checked after the type, so an object file or core dump is named as such even when its program
  // headers have a problem too.
  if (reading.problem != ElfProblem::none) return refuse_damaged(reading.problem);
  const ElfProgram& program = reading.program;
  const std::string interpreter = program.interpreter.value_or("");
  // The kernel starts these from the program headers alone.
  if (program.type == ET_EXEC || program.interpreter) return {{}, {}, interpreter};
  // Only an ET_DYN file without an interpreter comes this far. Its headers alone don't tell a
  // static PIE or a program loader from a shared library, so the dynamic entries decide.
  const DynamicEntriesReading entries = read_dynamic_entries(file, program);
  if (!entries.entries) return refuse_damaged(entries.why);
  if (is_program(program, *entries.entries) || is_program_loader(program, *entries.entries)) return {};
  return refuse("is a shared library, not a program: it has no program interpreter and no PIE flag");
}

}  // namespace

ProgramVerdict judge_program(Bytes file) {
  auto starts_with = [&](std::string_view magic) {
    // The size test keeps memcmp() inside a short file; an empty one matches neither magic and is
    // refused.
    return file.size() >= magic.size() && std::memcmp(file.data(), magic.data(), magic.size()) == 0;
  };
  if (starts_with("#!")) return judge_script(file);
  if (starts_with(ELFMAG)) return judge_elf(file);
  return refuse("is neither a \"#!\" script nor an ELF program: the kernel could not run it");
}

}  // namespace torvel::pack
