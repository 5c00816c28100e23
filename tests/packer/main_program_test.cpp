// What may be the main program: a file the kernel could start, told from
// its bytes. ELF files come from the fixture's builder, so each case
// differs from a runnable program in one field or one edit.
#include <elf.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packer/locate_block.h"
#include "packer/main_program.h"
#include "tests/support/elf_file.h"

namespace torvel::pack {
namespace {

using torvel_test::build_elf;
using torvel_test::ElfImage;
using torvel_test::ElfSpec;

constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";

// A file built from `spec`, then damaged.
std::vector<std::byte> elf(const ElfSpec& spec, const std::function<void(ElfImage&)>& damage = {}) {
  ElfImage image = build_elf(spec);
  if (damage) damage(image);
  return image.bytes;
}

const auto kProgramHeadersOutside = [](ElfImage& image) { image.set_header(&Elf64_Ehdr::e_phoff, 1 << 20); };
const auto kSecondInterpreter = [](ElfImage& image) { image.add_segment(image.segment(PT_INTERP)); };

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
      {"position-dependent program", elf({.type = ET_EXEC}), ""},
      {"PIE with a program interpreter", elf({.interpreter = kLoader}), ""},
      {"static PIE", elf({.flags = DF_BIND_NOW, .flags_1 = DF_1_PIE | DF_1_NOW}), ""},
      {"shared library", elf({.flags = DF_BIND_NOW, .flags_1 = DF_1_NOW}), "is a shared library, not a program"},
      {"shared library without a dynamic section", elf({}), "is a shared library"},
      // The dynamic linker itself runs as a program: an entry point, no
      // library of its own. A library that needs others stays refused.
      {"program loader", elf({.entry = 0x1040}), ""},
      {"shared library with an entry point", elf({.entry = 0x1040, .needed = {"libc.so.6"}}), "is a shared library"},
      {"object file", elf({.type = ET_REL}), "is an object file, not a program"},
      {"core dump", elf({.type = ET_CORE}), "is a core dump"},
      {"another machine", elf({.type = ET_EXEC, .machine = EM_RISCV}),
       "is an ELF file for RISC-V; the launchers run x86-64 and AArch64 programs"},
      {"aarch64 program", elf({.type = ET_EXEC, .machine = EM_AARCH64}), ""},
      {"32 bits", elf({.elf_class = ELFCLASS32, .type = ET_EXEC, .machine = EM_386}), "is an ELF file for 32-bit x86"},
      {"program headers outside the file", elf({}, kProgramHeadersOutside), "is a damaged ELF file"},
      {"position-dependent program with its program headers outside the file",
       elf({.type = ET_EXEC}, kProgramHeadersOutside), "is a damaged ELF file"},
      {"two program interpreters", elf({.interpreter = kLoader}, kSecondInterpreter),
       "is a damaged ELF file: it names more than one program interpreter"},
      {"position-dependent program with two program interpreters",
       elf({.type = ET_EXEC, .interpreter = kLoader}, kSecondInterpreter), "is a damaged ELF file"},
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
  EXPECT_EQ(judge_program(elf({.interpreter = kLoader})).program_interpreter, kLoader);
  EXPECT_EQ(judge_program(elf({.type = ET_EXEC, .interpreter = kLoader})).program_interpreter, kLoader);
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
