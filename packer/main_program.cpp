#include "packer/main_program.h"

#include <elf.h>

#include <cstring>
#include <string_view>

#include "packer/read_at.h"

namespace torvel::pack {

namespace {

ProgramVerdict refuse(std::string why) { return {std::move(why), {}, {}}; }

ProgramVerdict judge_script(Bytes file) {
  const size_t head = std::min(file.size(), kScriptHeadSize);
  const std::string_view line(reinterpret_cast<const char*>(file.data()), head);
  auto ends_name = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; };
  size_t start = 2;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = start;
  while (end < line.size() && !ends_name(line[end])) ++end;
  if (end == start) return refuse("starts with \"#!\" but names no interpreter");
  if (end == kScriptHeadSize) {
    return refuse("names an interpreter on its \"#!\" line that does not end within the " +
                  std::to_string(kScriptHeadSize) + " bytes the kernel reads");
  }
  return {{}, std::string(line.substr(start, end - start)), {}};
}

}  // namespace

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

namespace {

// What tells a program from a shared library: a program interpreter, the
// PIE flag in the dynamic section, and whether it needs libraries.
struct DynamicFacts {
  std::optional<std::string> interpreter;
  bool pie = false;
  bool needs_libraries = false;
};

// nullopt when the program headers, the interpreter's name or the dynamic
// section lie outside the file.
std::optional<DynamicFacts> dynamic_facts(Bytes file, const Elf64_Ehdr& header) {
  if (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;
  DynamicFacts facts;
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = read_at<Elf64_Phdr>(file, header.e_phoff, i * sizeof(Elf64_Phdr));
    if (!segment) return std::nullopt;
    if (segment->p_type == PT_INTERP) {
      std::uint64_t end;
      if (__builtin_add_overflow(segment->p_offset, segment->p_filesz, &end) || end > file.size()) {
        return std::nullopt;
      }
      const std::string_view text(reinterpret_cast<const char*>(file.data()) + segment->p_offset,
                                  segment->p_filesz);
      facts.interpreter = std::string(text.substr(0, text.find('\0')));
    }
    if (segment->p_type != PT_DYNAMIC) continue;
    for (std::uint64_t at = 0; segment->p_filesz - at >= sizeof(Elf64_Dyn); at += sizeof(Elf64_Dyn)) {
      const auto entry = read_at<Elf64_Dyn>(file, segment->p_offset, at);
      if (!entry) return std::nullopt;
      if (entry->d_tag == DT_NULL) break;
      if (entry->d_tag == DT_FLAGS_1 && (entry->d_un.d_val & DF_1_PIE) != 0) facts.pie = true;
      if (entry->d_tag == DT_NEEDED) facts.needs_libraries = true;
    }
  }
  return facts;
}

ProgramVerdict judge_elf(Bytes file) {
  const unsigned char elf_class = file.size() > EI_CLASS ? static_cast<unsigned char>(file[EI_CLASS]) : 0;
  const unsigned char data = file.size() > EI_DATA ? static_cast<unsigned char>(file[EI_DATA]) : 0;
  if (elf_class == ELFCLASS32 && data == ELFDATA2LSB) {
    const auto header = read_at<Elf32_Ehdr>(file, 0);
    const std::string machine = header ? elf_machine_name(header->e_machine) : "32 bits";
    return refuse("is an ELF file for " + machine + "; the launcher runs x86-64 programs");
  }
  if (elf_class != ELFCLASS64 || data != ELFDATA2LSB) {
    return refuse("is an ELF file for a big-endian or unknown processor; the launcher runs x86-64 programs");
  }
  const auto header = read_at<Elf64_Ehdr>(file, 0);
  if (!header) return refuse("is a damaged ELF file: its header is cut short");
  if (header->e_machine != EM_X86_64) {
    return refuse("is an ELF file for " + elf_machine_name(header->e_machine) + "; the launcher runs x86-64 programs");
  }
  switch (header->e_type) {
    case ET_EXEC:
    case ET_DYN: break;
    case ET_REL: return refuse("is an object file, not a program: link it into one");
    case ET_CORE: return refuse("is a core dump, not a program");
    default: return refuse("is an ELF file of type " + std::to_string(header->e_type) + ", not a program");
  }
  const std::optional<DynamicFacts> facts = dynamic_facts(file, *header);
  if (header->e_type == ET_EXEC) return {{}, {}, facts ? facts->interpreter.value_or("") : ""};
  if (!facts) return refuse("is a damaged ELF file: its program headers lie outside it");
  if (facts->interpreter || facts->pie) return {{}, {}, facts->interpreter.value_or("")};
  // A program loader (the dynamic linker itself) is a shared object that
  // runs on its own: an entry point and no library of its own.
  if (header->e_entry != 0 && !facts->needs_libraries) return {};
  return refuse("is a shared library, not a program: it has no program interpreter and no PIE flag");
}

}  // namespace

ProgramVerdict judge_program(Bytes file) {
  auto starts_with = [&](std::string_view magic) {
    return file.size() >= magic.size() && std::memcmp(file.data(), magic.data(), magic.size()) == 0;
  };
  if (starts_with("#!")) return judge_script(file);
  if (starts_with(ELFMAG)) return judge_elf(file);
  return refuse("is neither a \"#!\" script nor an ELF program: the kernel could not run it");
}

}  // namespace torvel::pack
