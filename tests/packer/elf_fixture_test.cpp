// The tests' ELF fixture holds to what it promises: a launcher damaged in
// one of its headers or tables is read with a message naming what lies
// outside it, never past its end; the builder refuses an edit of a part
// its file does not have.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "payload/block_format.h"
#include "tests/support/elf_file.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"

namespace torvel_test {
namespace {

// Copies the object representation of value over bytes at offset. The type of value decides how
// many bytes change, so a two-byte field such as e_shstrndx takes an Elf64_Half. Nothing here
// checks the range: offset plus sizeof value must lie within bytes.
template <typename T>
void put(std::string& bytes, std::uint64_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// File offset of the first program header of the given type, so that a case can overwrite one of
// its fields. With the table at 64 and the match at index 2, the result is 64 + 2 * 56 = 176.
std::uint64_t segment_header_at(const ElfFile& elf, std::uint32_t type) {
  const std::vector<Elf64_Phdr> segments = elf.segments();
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].p_type == type) return elf.header().e_phoff + i * sizeof(Elf64_Phdr);
  }
  // An invalid_argument is not a runtime_error, so a fixture without the expected header fails the
  // test instead of passing for the reader's own message.
  throw std::invalid_argument("no program header of type " + std::to_string(type));
}

// Each case damages a fresh copy of one real launcher. The offsets to damage are looked up in the
// sound file, which stays unchanged throughout.
TEST(ElfFixture, ADamagedLauncherIsReadWithAMessageNotPastItsEnd) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  const ElfFile sound = read_elf_file(pack_tree(scratch / "app", "run", scratch / "launcher"));
  const std::uint64_t size = sound.bytes().size();
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    // The call that has to notice the damage. It is empty for the cut header, which the ElfFile
    // constructor itself must refuse.
    std::function<void(const ElfFile&)> read;
    std::string message;  // within what the reader throws
  };
  const Case cases[] = {
      {"header cut short", [](std::string& bytes) { bytes.resize(40); }, [](const ElfFile&) {},
       "the damaged launcher: its header is cut short (40 bytes)"},
      {"program headers past the end",
       [&](std::string& bytes) { put(bytes, offsetof(Elf64_Ehdr, e_phoff), size - 8); },
       [](const ElfFile& elf) { elf.segments(); }, "its program headers: "},
      {"dynamic segment at an offset that wraps around",
       [&](std::string& bytes) {
         // The offset is 2^64 - 8, so adding a size of 16 wraps around to 8. A check that compares
         // only the sum with the file size would let it through.
         put(bytes, segment_header_at(sound, PT_DYNAMIC) + offsetof(Elf64_Phdr, p_offset), UINT64_MAX - 7);
       },
       [](const ElfFile& elf) { elf.dynamic_entries(); }, "its dynamic segment: "},
      {"dynamic segment without DT_NULL",
       [&](std::string& bytes) {
         // Sixteen bytes hold exactly one Elf64_Dyn, so the table ends after its first entry and
         // DT_NULL falls outside it.
         put(bytes, segment_header_at(sound, PT_DYNAMIC) + offsetof(Elf64_Phdr, p_filesz), Elf64_Xword{16});
       },
       [](const ElfFile& elf) { elf.dynamic_entries(); }, "its dynamic segment does not end with DT_NULL"},
      {"section headers past the end",
       [&](std::string& bytes) { put(bytes, offsetof(Elf64_Ehdr, e_shoff), size - 8); },
       [](const ElfFile& elf) { elf.sections(); }, "its section headers: "},
      {"section names in a section that is not there",
       [&](std::string& bytes) { put(bytes, offsetof(Elf64_Ehdr, e_shstrndx), Elf64_Half{0xfff0}); },
       [](const ElfFile& elf) { elf.find_section(TORVEL_BLOCK_SECTION); }, "section 65520 of "},
      {"section names reaching past the end",
       [&](std::string& bytes) {
         // The section does not start at offset 0, so a size equal to the whole file's puts its
         // end beyond the file.
         put(bytes, sound.section_header_at(".shstrtab") + offsetof(Elf64_Shdr, sh_size), size);
       },
       [](const ElfFile& elf) { elf.find_section(TORVEL_BLOCK_SECTION); }, "a string table: "},
      {"symbol names cut off",
       [&](std::string& bytes) { put(bytes, sound.section_header_at(".strtab") + offsetof(Elf64_Shdr, sh_size), 1); },
       [](const ElfFile& elf) { elf.find_symbol(TORVEL_BLOCK_DATA_SYMBOL); }, "lies beyond its string table of 1 bytes"},
      {"symbol table reaching past the end",
       [&](std::string& bytes) { put(bytes, sound.section_header_at(".symtab") + offsetof(Elf64_Shdr, sh_size), size); },
       [](const ElfFile& elf) { elf.find_symbol(TORVEL_BLOCK_DATA_SYMBOL); }, "its symbol table: "},
      {"a symbol's address outside its section",
       [&](std::string& bytes) {
         put(bytes, sound.symbol_entry_at(TORVEL_BLOCK_DATA_SYMBOL) + offsetof(Elf64_Sym, st_value), UINT64_MAX);
       },
       [](const ElfFile& elf) { elf.symbol_bytes_at(TORVEL_BLOCK_DATA_SYMBOL); },
       "its symbol " TORVEL_BLOCK_DATA_SYMBOL " lies outside the section that holds it"},
      {"relocations reaching past the end",
       [&](std::string& bytes) {
         // The table now starts exactly where the file ends, so even its first entry is out of
         // reach.
         put(bytes, sound.section_header_at(".rela.dyn") + offsetof(Elf64_Shdr, sh_offset), size);
       },
       [](const ElfFile& elf) { elf.entries<Elf64_Rela>(elf.section(".rela.dyn")); }, "a section's entries: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same read must succeed on the sound launcher, or the message below could have a cause
    // other than the damage.
    EXPECT_NO_THROW(c.read(sound));
    std::string bytes = sound.bytes();
    c.damage(bytes);
    try {
      // Construction belongs inside the try block, since some damage is reported there and the
      // rest only by the read.
      c.read(ElfFile(bytes, "the damaged launcher"));
      ADD_FAILURE() << "read without a word";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// The image is built with one needed library and neither interpreter nor run path, so the first
// two edits name parts that are absent. The write at size - 4 is eight bytes long and would run
// four bytes past the end.
TEST(ElfFixture, TheBuilderRefusesAnEditOfWhatItsFileDoesNotHave) {
  const struct {
    const char* what;
    std::function<void(ElfImage&)> edit;
  } cases[] = {
      {"no program interpreter", [](ElfImage& image) { image.set_segment(PT_INTERP, &Elf64_Phdr::p_filesz, 4); }},
      {"no such dynamic entry", [](ElfImage& image) { image.drop_entry(DT_RUNPATH); }},
      {"longer than the file", [](ElfImage& image) { image.cut_to(image.bytes.size() + 1); }},
      {"past the end", [](ElfImage& image) { image.put(image.bytes.size() - 4, std::uint64_t{0}); }},
      {"no room for another program header",
       [](ElfImage& image) {
         // The image already has program headers, a PT_LOAD among them, so adding as many as the
         // whole room holds must fail before the loop is done.
         for (std::uint64_t i = 0; i < kElfSegmentRoom; ++i) image.add_segment(image.segment(PT_LOAD));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfImage image = build_elf({.needed = {"libc.so.6"}});
    EXPECT_ANY_THROW(c.edit(image));
  }
}

}  // namespace
}  // namespace torvel_test
