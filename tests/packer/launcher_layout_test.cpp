// Where a packed launcher keeps its block: last in its memory image, in a
// read-only segment that holds nothing else, reached by the code through a
// 64-bit address the loader relocates, so no 32-bit offset ever spans it
// and a block of any size links; and that the loader is asked for nothing.
// Checked on the file torvel-pack writes, whose block it put in after
// linking.
#include <elf.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "payload/block_format.h"
#include "tests/support/elf_file.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::ElfFile;
using torvel_test::pack_tree;
using torvel_test::read_elf_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::write_file;

TEST(LauncherLayout, TheBlockIsLastInAReadOnlySegmentOfItsOwnReachedThroughA64BitAddress) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\necho \"$@\"\n", 0755);
  write_file(scratch / "app/data", std::string(100'003, 'x'));  // a length that needs padding
  const fs::path launcher = pack_tree(scratch / "app", "run", scratch / "launcher");
  const ElfFile elf = read_elf_file(launcher);

  const Elf64_Shdr block = elf.section(TORVEL_BLOCK_SECTION);
  const std::uint64_t length = elf.at<std::uint64_t>(block.sh_offset + block.sh_size - 8);
  // Behind the block, its times record: one time for each of the 2 entries.
  const std::uint64_t times = kTimesHeaderSize + 2 * 8;
  EXPECT_EQ(block.sh_size, (length + times + 7) / 8 * 8 + 8);
  EXPECT_EQ(elf.slice(block.sh_offset, 3), "QJZ");
  EXPECT_EQ(elf.slice(block.sh_offset + length, 3), "QJT");
  EXPECT_EQ(block.sh_flags & SHF_WRITE, 0u);
  const std::vector<Elf64_Shdr> sections = elf.sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    if ((sections[i].sh_flags & SHF_ALLOC) != 0) {
      EXPECT_LE(sections[i].sh_addr, block.sh_addr) << "section " << i;
    }
  }
  int block_segments = 0;
  for (const Elf64_Phdr& segment : elf.segments()) {
    if (segment.p_type != PT_LOAD || segment.p_vaddr + segment.p_memsz <= block.sh_addr) continue;
    ++block_segments;
    EXPECT_EQ(segment.p_vaddr, block.sh_addr);
    EXPECT_EQ(segment.p_offset, block.sh_offset);
    EXPECT_EQ(segment.p_filesz, block.sh_size);
    EXPECT_EQ(segment.p_memsz, block.sh_size);
    EXPECT_EQ(segment.p_flags, static_cast<std::uint32_t>(PF_R));
  }
  EXPECT_EQ(block_segments, 1);

  // The symbols list and verify go by: the data at the section's start,
  // the length in its last 8 bytes.
  EXPECT_EQ(elf.symbol(TORVEL_BLOCK_DATA_SYMBOL).st_value, block.sh_addr);
  EXPECT_EQ(elf.symbol(TORVEL_BLOCK_SIZE_SYMBOL).st_value, block.sh_addr + block.sh_size - 8);

  // The code's way in: a relocated 64-bit address of the block's start,
  // and the length.
  const std::uint64_t reference = elf.symbol(TORVEL_BLOCK_REFERENCE_SYMBOL).st_value;
  bool relocated = false;
  for (const Elf64_Rela& relocation : elf.entries<Elf64_Rela>(elf.section(".rela.dyn"))) {
    if (relocation.r_offset != reference) continue;
    relocated = ELF64_R_TYPE(relocation.r_info) == R_X86_64_RELATIVE &&
                static_cast<std::uint64_t>(relocation.r_addend) == block.sh_addr;
  }
  EXPECT_TRUE(relocated);
  const Elf64_Shdr home = elf.section(".data.rel.ro");  // where the linker gathers the record
  EXPECT_EQ(elf.at<std::uint64_t>(home.sh_offset + (reference - home.sh_addr) + 8), length);
  EXPECT_EQ(elf.at<std::uint64_t>(home.sh_offset + (reference - home.sh_addr) + 16), times);

  const auto verify = run_program(torvel_test::torvel_pack_program(), {.arguments = {"verify", launcher}});
  EXPECT_EQ(verify.exit_code(), 0) << verify.out << verify.err;
  fs::create_directory(scratch / "tmp");
  const auto run = run_program(launcher, {.arguments = {"ran"}, .tmpdir = scratch / "tmp"});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(run.out, "ran\n");
}

// What a file asks the loader for: no program interpreter and no needed
// library, and it is still position-independent. A launcher also binds all
// at start-up so that its relocations are made read-only (full RELRO).
void expect_needs_nothing_from_the_loader(const ElfFile& elf, bool full_relro) {
  EXPECT_EQ(elf.header().e_type, ET_DYN);
  bool relro = false;
  std::optional<Elf64_Phdr> dynamic;
  for (const Elf64_Phdr& segment : elf.segments()) {
    EXPECT_NE(segment.p_type, static_cast<std::uint32_t>(PT_INTERP));
    if (segment.p_type == PT_GNU_RELRO) relro = true;
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  if (full_relro) { EXPECT_TRUE(relro); }
  ASSERT_TRUE(dynamic.has_value()) << "a static-pie program relocates itself from its dynamic section";
  bool bind_now = false;
  bool pie = false;
  for (const Elf64_Dyn& entry : elf.dynamic_entries()) {
    EXPECT_NE(entry.d_tag, DT_NEEDED);
    if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW) != 0) bind_now = true;
    if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) pie = true;
  }
  if (full_relro) { EXPECT_TRUE(bind_now) << "full RELRO"; }
  EXPECT_TRUE(pie);
}

// A packed launcher, and torvel-pack itself: one file that starts on any
// x86-64 Linux.
TEST(LauncherLayout, APackedLauncherAndTorvelPackNameNoInterpreterAndNoLibrary) {
#ifdef TORVEL_SANITIZED
  GTEST_SKIP() << "the sanitizer build links launchers and torvel-pack dynamically";
#endif
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  {
    SCOPED_TRACE("a packed launcher");
    expect_needs_nothing_from_the_loader(read_elf_file(pack_tree(scratch / "app", "run", scratch / "launcher")), true);
  }
  {
    SCOPED_TRACE("torvel-pack");
    expect_needs_nothing_from_the_loader(read_elf_file(torvel_test::torvel_pack_program()), false);
  }
}

}  // namespace
}  // namespace torvel::pack
