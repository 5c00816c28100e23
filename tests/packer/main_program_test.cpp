// What may be the main program: a file the kernel could start, told from
// its bytes. ELF files are built here, header and program headers only,
// so each case differs from a runnable program in one field.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packer/locate_block.h"
#include "packer/main_program.h"

namespace torvel::pack {
namespace {

struct Elf {
  unsigned char elf_class = ELFCLASS64;
  std::uint16_t type = ET_DYN;
  std::uint16_t machine = EM_X86_64;
  bool interpreter = false;
  bool second_interpreter = false;  // another PT_INTERP naming the same
  std::uint64_t flags_1 = 0;  // a PT_DYNAMIC with DT_FLAGS_1 when not 0
  std::uint64_t program_header_offset = sizeof(Elf64_Ehdr);
  std::uint64_t entry = 0;
  bool needed = false;  // a PT_DYNAMIC with DT_NEEDED
};

constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";

std::vector<std::byte> build_elf(const Elf& spec) {
  std::vector<std::byte> file(4096);
  auto put = [&](std::uint64_t offset, const auto& value) { std::memcpy(file.data() + offset, &value, sizeof value); };
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = spec.elf_class;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = spec.type;
  header.e_machine = spec.machine;
  header.e_phoff = spec.program_header_offset;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_entry = spec.entry;
  std::vector<Elf64_Phdr> segments;
  auto add_segment = [&](std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    Elf64_Phdr segment{};
    segment.p_type = type;
    segment.p_offset = offset;
    segment.p_filesz = size;
    segments.push_back(segment);
  };
  add_segment(PT_LOAD, 0, 0);
  if (spec.interpreter) add_segment(PT_INTERP, 1024, sizeof kLoader);
  if (spec.second_interpreter) add_segment(PT_INTERP, 1024, sizeof kLoader);
  if (spec.flags_1 != 0 || spec.needed) add_segment(PT_DYNAMIC, 2048, 3 * sizeof(Elf64_Dyn));
  header.e_phnum = static_cast<std::uint16_t>(segments.size());
  put(0, header);
  for (size_t i = 0; i < segments.size() && spec.program_header_offset < file.size(); ++i) {
    put(spec.program_header_offset + i * sizeof(Elf64_Phdr), segments[i]);
  }
  if (spec.interpreter) std::memcpy(file.data() + 1024, kLoader, sizeof kLoader);
  put(2048, spec.needed ? Elf64_Dyn{DT_NEEDED, {1}} : Elf64_Dyn{DT_FLAGS, {DF_BIND_NOW}});
  put(2048 + sizeof(Elf64_Dyn), Elf64_Dyn{DT_FLAGS_1, {spec.flags_1}});
  return file;
}

std::vector<std::byte> text(std::string_view content) {
  const auto* bytes = reinterpret_cast<const std::byte*>(content.data());
  return {bytes, bytes + content.size()};
}

TEST(MainProgram, RunnableFilesPassAndTheRestAreRefusedWithTheReason) {
  struct Case {
    const char* what;
    std::vector<std::byte> file;
    std::string refusal;  // empty: runnable
    std::string interpreter = {};
  };
  const Case cases[] = {
      {"script", text("#!/bin/sh\necho hi\n"), "", "/bin/sh"},
      {"script, spaces and an argument", text("#! \t/usr/bin/env python3\n"), "", "/usr/bin/env"},
      {"script without a newline", text("#!/bin/sh"), "", "/bin/sh"},
      {"script naming no interpreter", text("#!\n"), "names no interpreter"},
      {"interpreter past what the kernel reads", text("#!/" + std::string(300, 'a')), "does not end within the 256"},
      {"text", text("echo hi\n"), "is neither a \"#!\" script nor an ELF program"},
      {"empty file", {}, "is neither"},
      {"ELF magic only", text("\x7f" "ELF"), "big-endian or unknown"},
      {"position-dependent program", build_elf({.type = ET_EXEC}), ""},
      {"PIE with a program interpreter", build_elf({.interpreter = true}), ""},
      {"static PIE", build_elf({.flags_1 = DF_1_PIE | DF_1_NOW}), ""},
      {"shared library", build_elf({.flags_1 = DF_1_NOW}), "is a shared library, not a program"},
      {"shared library without a dynamic section", build_elf({}), "is a shared library"},
      // The dynamic linker itself runs as a program: an entry point, no
      // library of its own. A library that needs others stays refused.
      {"program loader", build_elf({.entry = 0x1040}), ""},
      {"shared library with an entry point", build_elf({.entry = 0x1040, .needed = true}), "is a shared library"},
      {"object file", build_elf({.type = ET_REL}), "is an object file, not a program"},
      {"core dump", build_elf({.type = ET_CORE}), "is a core dump"},
      {"another machine", build_elf({.type = ET_EXEC, .machine = EM_AARCH64}), "is an ELF file for AArch64"},
      {"32 bits", build_elf({.elf_class = ELFCLASS32, .type = ET_EXEC, .machine = EM_386}),
       "is an ELF file for 32-bit x86"},
      {"program headers outside the file", build_elf({.program_header_offset = 1 << 20}), "is a damaged ELF file"},
      {"position-dependent program with its program headers outside the file",
       build_elf({.type = ET_EXEC, .program_header_offset = 1 << 20}), "is a damaged ELF file"},
      {"two program interpreters", build_elf({.interpreter = true, .second_interpreter = true}),
       "is a damaged ELF file: it names more than one program interpreter"},
      {"position-dependent program with two program interpreters",
       build_elf({.type = ET_EXEC, .interpreter = true, .second_interpreter = true}), "is a damaged ELF file"},
  };
  for (const Case& c : cases) {
    const ProgramVerdict verdict = judge_program(c.file);
    if (c.refusal.empty()) {
      EXPECT_FALSE(verdict.refusal) << c.what << ": " << *verdict.refusal;
    } else {
      ASSERT_TRUE(verdict.refusal) << c.what;
      EXPECT_NE(verdict.refusal->find(c.refusal), std::string::npos) << c.what << ": " << *verdict.refusal;
    }
    EXPECT_EQ(verdict.interpreter, c.interpreter) << c.what;
  }
  EXPECT_EQ(judge_program(build_elf({.interpreter = true})).program_interpreter, kLoader);
  EXPECT_EQ(judge_program(build_elf({.type = ET_EXEC, .interpreter = true})).program_interpreter, kLoader);
  EXPECT_EQ(judge_program(text("#!/bin/sh\n")).program_interpreter, "");
}

// Files the compiler made: this test program, and an object file.
TEST(MainProgram, RealProgramPassesAndRealObjectIsRefused) {
  EXPECT_FALSE(judge_program(MappedFile("/proc/self/exe").bytes()).refusal);
  const auto object = judge_program(MappedFile(OBJECT_FILE_FIXTURE).bytes()).refusal;
  ASSERT_TRUE(object);
  EXPECT_NE(object->find("is an object file"), std::string::npos) << *object;
  // This machine's program loader may be the main program; a library that
  // needs others (here the maths library) not.
  const ProgramVerdict loader = judge_program(MappedFile(kLoader).bytes());
  EXPECT_FALSE(loader.refusal) << *loader.refusal;
  const auto library = judge_program(MappedFile("/lib/x86_64-linux-gnu/libm.so.6").bytes()).refusal;
  ASSERT_TRUE(library);
  EXPECT_NE(library->find("is a shared library"), std::string::npos) << *library;
}

}  // namespace
}  // namespace torvel::pack
