// What an application needs from the machine: one ELF file's loader facts
// read from hand-built files, each damaged in one place; the loader's
// search played over trees of facts, one rule a row; and torvel-pack
// needs, build and list on trees of programs and libraries the compiler
// made, checked against the real loader where it can be run.
#include <elf.h>
#include <gtest/gtest.h>
#include <sysexits.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "packer/elf_dynamic.h"
#include "packer/machine_needs.h"
#include "packer/tree_facts.h"
#include "tests/support/elf_file.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::make_symlink;
using torvel_test::pack_tree;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

// ---------------------------------------------------------------------------
// One file's facts, from ELF files built by the fixture, each row's damage
// one edit of a sound file.

using torvel_test::build_elf;
using torvel_test::ElfImage;
using torvel_test::ElfSpec;
using torvel_test::ElfVersionNeed;
using torvel_test::kElfLoadAddress;

// The reader hands the interpreter's name back as text and these tests compare it as text, so
// hand-built images can name the loader without one being installed at that path.
constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";
// The order matters: the facts are compared as vectors, so the reader must return the DT_NEEDED
// entries in the order the spec lists them.
const std::vector<std::string> kNeeded = {"libtv.so.1", "libc.so.6"};
// A program linked against two libraries; most rows damage it.
const ElfSpec kProgram = {.interpreter = kLoader, .needed = kNeeded};

// What the reader should give back for a file built from `spec`.
ElfDynamic expected_facts(const ElfSpec& spec) {
  // The expectation is worked out from the spec alone and never from the built bytes, so an error
  // in the reader cannot also slip into what it is compared with.
  ElfDynamic expected;
  // Only executables and shared objects are something the loader maps. For the object file row the
  // early return leaves the other fields empty, so the test also demands that the reader ignore
  // the interpreter and the two needed libraries written into that file.
  expected.loadable = spec.type == ET_EXEC || spec.type == ET_DYN;
  if (!expected.loadable) return expected;
  // Three separate signs make a program, and one is enough. The static PIE row sets neither
  // ET_EXEC nor an interpreter, so DF_1_PIE alone tells it from a shared library, while the row
  // with only a soname and a needed library shows none of the three and is expected as a library.
  expected.program = spec.type == ET_EXEC || !spec.interpreter.empty() || (spec.flags_1 & DF_1_PIE) != 0;
  expected.interpreter = spec.interpreter;
  expected.needed = spec.needed;
  expected.soname = spec.soname;
  expected.rpath = spec.rpath;
  expected.runpath = spec.runpath;
  for (const ElfVersionNeed& version : spec.versions) {
    // A weak version need does not stop the loader when the version is absent, so it is not
    // counted as a need. Of the three versions in kFullProgram, GLIBC_2.34 is weak, which leaves
    // GLIBC_2.2.5 for libc.so.6 and GLIBC_2.29 for libm.so.6, in that order.
    if (!version.weak) expected.version_needs.push_back({version.library, version.version});
  }
  return expected;
}

// The field checks are EXPECTs, so one wrong field still lets the others be reported. The values
// are compared one by one to make a failure name the field that differs.
void expect_facts(const ElfDynamic& read, const ElfDynamic& expected) {
  EXPECT_EQ(read.loadable, expected.loadable);
  EXPECT_EQ(read.program, expected.program);
  EXPECT_EQ(read.interpreter, expected.interpreter);
  EXPECT_EQ(read.needed, expected.needed);
  EXPECT_EQ(read.soname, expected.soname);
  EXPECT_EQ(read.rpath, expected.rpath);
  EXPECT_EQ(read.runpath, expected.runpath);
  // This one has to be an ASSERT: the loop below indexes both vectors by the size of the first,
  // and would run past the end of the shorter one if the counts differed. It leaves only this
  // helper, so the calling test goes on with its next check.
  ASSERT_EQ(read.version_needs.size(), expected.version_needs.size());
  for (size_t i = 0; i < read.version_needs.size(); ++i) {
    EXPECT_EQ(read.version_needs[i].library, expected.version_needs[i].library);
    EXPECT_EQ(read.version_needs[i].version, expected.version_needs[i].version);
  }
}

// Both search paths are set on purpose. The reader must return RPATH and RUNPATH as they stand in
// the file; that RUNPATH sets RPATH aside is decided later, by the search. The rows that damage
// version needs start from here because kProgram has none.
const ElfSpec kFullProgram = {
    .interpreter = kLoader,
    .needed = {"libtv.so.1", "libc.so.6", "libm.so.6"},
    .soname = "libapp.so.3",
    .rpath = "/ignored/when/runpath",
    .runpath = "$ORIGIN/../lib:/opt/tv",
    .versions = {{"libc.so.6", "GLIBC_2.2.5"}, {"libc.so.6", "GLIBC_2.34", true}, {"libm.so.6", "GLIBC_2.29"}},
};

TEST(NeedsElfReading, EachFileReadsOrSaysWhyNot) {
  // An empty damage function means the image is read as built. The reason is matched as a part of
  // the whole text, so a row can leave out the wording around it; an empty one skips the check.
  struct Case {
    const char* what;
    ElfSpec spec;
    std::function<void(ElfImage&)> damage;
    ElfOutcome outcome;
    std::string why = {};  // within the reason, for foreign and damaged files
  };
  // Several rows sit at arithmetic edges. An offset of UINT64_MAX - 7 plus a segment size of 256
  // wraps to 248, which a plain sum would take for a place inside the file. Forty names of 30000
  // bytes make 1200000, above the bound of 1048576. The 40000 empty names have no characters to
  // count, yet must pass the same bound, so each entry has to weigh more than 26 bytes by itself.
  // Shortening DT_STRSZ by one takes the closing null from the table's last string, here the
  // RUNPATH.
  const Case cases[] = {
      {"program with every entry (weak version left out)", kFullProgram, {}, ElfOutcome::read},
      {"shared library", {.needed = {"libc.so.6"}, .soname = "libtv.so.1"}, {}, ElfOutcome::read},
      {"static PIE", {.flags_1 = DF_1_PIE | DF_1_NOW}, {}, ElfOutcome::read},
      {"static program", {.type = ET_EXEC}, {}, ElfOutcome::read},
      {"object file", {.type = ET_REL, .interpreter = kLoader, .needed = kNeeded}, {}, ElfOutcome::read},
      {"no ELF magic", kProgram, [](ElfImage& image) { image.bytes[0] = std::byte{0}; }, ElfOutcome::not_elf},
      {"32 bits", {.elf_class = ELFCLASS32, .machine = EM_386, .interpreter = kLoader, .needed = kNeeded}, {},
       ElfOutcome::foreign, "an ELF file for 32-bit x86"},
      {"AArch64", {.machine = EM_AARCH64, .interpreter = kLoader, .needed = kNeeded}, {}, ElfOutcome::read},
      {"another processor", {.machine = EM_RISCV, .interpreter = kLoader, .needed = kNeeded}, {},
       ElfOutcome::foreign, "an ELF file for RISC-V"},
      {"header cut short", kProgram, [](ElfImage& image) { image.cut_to(40); }, ElfOutcome::damaged,
       "its header is cut short"},
      {"program headers beyond the end", kProgram,
       [](ElfImage& image) { image.set_header(&Elf64_Ehdr::e_phoff, std::uint64_t{1} << 40); }, ElfOutcome::damaged,
       "its program headers lie beyond its end"},
      {"program headers counted elsewhere", kProgram,
       [](ElfImage& image) { image.set_header(&Elf64_Ehdr::e_phnum, PN_XNUM); }, ElfOutcome::damaged,
       "counted in its first section header"},
      {"interpreter not ended", kProgram,
       [](ElfImage& image) { image.set_segment(PT_INTERP, &Elf64_Phdr::p_filesz, 4); }, ElfOutcome::damaged,
       "its program interpreter's name is not ended"},
      {"interpreter beyond the end", kProgram,
       [](ElfImage& image) { image.set_segment(PT_INTERP, &Elf64_Phdr::p_filesz, Elf64_Xword{1} << 20); },
       ElfOutcome::damaged, "its program interpreter's name lies beyond its end"},
      // Which of two would count is not guessed at: such a file is damaged.
      {"two program interpreters", kProgram,
       [](ElfImage& image) { image.set_segment(PT_LOAD, &Elf64_Phdr::p_type, PT_INTERP); }, ElfOutcome::damaged,
       "it names more than one program interpreter"},
      {"two dynamic segments", kProgram,
       [](ElfImage& image) { image.set_segment(PT_LOAD, &Elf64_Phdr::p_type, PT_DYNAMIC); }, ElfOutcome::damaged,
       "it has more than one dynamic segment"},
      {"cut short inside the dynamic segment", kProgram,
       [](ElfImage& image) { image.cut_to(image.dynamic + sizeof(Elf64_Dyn) + 3); }, ElfOutcome::damaged,
       "its dynamic segment lies beyond its end"},
      {"dynamic segment at an offset that wraps around", kProgram,
       [](ElfImage& image) { image.set_segment(PT_DYNAMIC, &Elf64_Phdr::p_offset, UINT64_MAX - 7); },
       ElfOutcome::damaged, "its dynamic segment lies beyond its end"},
      {"no DT_NULL", kProgram, [](ElfImage& image) { image.drop_entry(DT_NULL); }, ElfOutcome::damaged,
       "does not end with DT_NULL"},
      {"no DT_STRTAB", kProgram, [](ElfImage& image) { image.drop_entry(DT_STRTAB); }, ElfOutcome::damaged,
       "no string table (DT_STRTAB)"},
      {"no DT_STRSZ", kProgram, [](ElfImage& image) { image.drop_entry(DT_STRSZ); }, ElfOutcome::damaged,
       "no size for its string table"},
      {"string table below what it loads", kProgram, [](ElfImage& image) { image.set_entry(DT_STRTAB, 0x100); },
       ElfOutcome::damaged, "its string table lies outside what it loads"},
      {"string table past what it loads", kProgram,
       [](ElfImage& image) { image.set_entry(DT_STRSZ, image.bytes.size()); }, ElfOutcome::damaged,
       "its string table lies outside what it loads"},
      {"string table whose size wraps around", kProgram, [](ElfImage& image) { image.set_entry(DT_STRSZ, UINT64_MAX); },
       ElfOutcome::damaged, "its string table lies outside what it loads"},
      {"DT_NEEDED past the string table", kProgram,
       [](ElfImage& image) { image.set_entry(DT_NEEDED, image.strings_size); }, ElfOutcome::damaged,
       "its DT_NEEDED name lies beyond its string table"},
      {"last name cut off by DT_STRSZ", {.interpreter = kLoader, .needed = {"libc.so.6"}, .runpath = "$ORIGIN"},
       [](ElfImage& image) { image.set_entry(DT_STRSZ, image.strings_size - 1); }, ElfOutcome::damaged,
       "its DT_RUNPATH runs past the end of its string table"},
      {"version needs outside what it loads", kFullProgram,
       [](ElfImage& image) { image.set_entry(DT_VERNEED, kElfLoadAddress + image.bytes.size()); }, ElfOutcome::damaged,
       "its version needs lie outside what it loads"},
      {"version names beyond the end", kFullProgram,
       [](ElfImage& image) { image.set_first_version_need(&Elf64_Verneed::vn_aux, Elf64_Word{1} << 30); },
       ElfOutcome::damaged, "its version needs lie beyond its end"},
      {"version need of another revision", kFullProgram,
       [](ElfImage& image) { image.set_first_version_need(&Elf64_Verneed::vn_version, 2); }, ElfOutcome::damaged,
       "its version needs are of an unknown revision"},
      {"version need's library past the string table", kFullProgram,
       [](ElfImage& image) { image.set_first_version_need(&Elf64_Verneed::vn_file, Elf64_Word{1} << 30); },
       ElfOutcome::damaged, "its version need's library name lies beyond its string table"},
      {"a long name needed over and over",
       {.interpreter = kLoader, .needed = std::vector<std::string>(40, std::string(30000, 'n'))}, {},
       ElfOutcome::damaged, "its names add up to more than 1048576 bytes"},
      {"more DT_NEEDED entries than names may be held",
       {.interpreter = kLoader, .needed = std::vector<std::string>(40000, "")}, {}, ElfOutcome::damaged,
       "its names add up to more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The image is built afresh for each row, so an edit made for one row cannot reach the next.
    ElfImage image = build_elf(c.spec);
    // Calling an empty std::function throws, so rows without damage have to be skipped here.
    if (c.damage) c.damage(image);
    const ElfReading reading = read_elf_dynamic(image.bytes);
    EXPECT_EQ(reading.outcome, c.outcome) << reading.why;
    // Facts are compared only for files that were read; for the other outcomes the test says
    // nothing about what the dynamic member holds.
    if (c.outcome == ElfOutcome::read) { expect_facts(reading.dynamic, expected_facts(c.spec)); }
    if (!c.why.empty()) { EXPECT_NE(reading.why.find(c.why), std::string::npos) << reading.why; }
  }
}

// A file that streams by in pieces of any size gives the facts of the
// whole; an ELF file above the bound is skipped however it comes.
TEST(NeedsElfReading, StreamedFilesGiveTheFactsOfTheWholeAndKeepTheBound) {
  // Built once and shared: the same bytes serve as the program row and, further down, as the start
  // of files whose stated size is at and just above the bound.
  const std::vector<std::byte> program = build_elf(kFullProgram).bytes;
  const std::string script = "#!/usr/bin/env python3\nprint('hi')\n";
  struct Case {
    const char* what;
    std::vector<std::byte> content;
    // The executable bit is part of the input because it decides what a "#!" line means: the same
    // script text is expected as a script with it and as an ordinary file without it.
    bool executable;
    FileKind kind;
  };
  // The byte vectors are filled from a pair of pointers bounded by size(), so the string's closing
  // null does not become content. The last row stops one byte short of the four-byte ELF magic,
  // and must come out as an ordinary file and not as a damaged ELF file.
  const Case cases[] = {
      {"program", program, true, FileKind::elf},
      {"script", {reinterpret_cast<const std::byte*>(script.data()),
                  reinterpret_cast<const std::byte*>(script.data()) + script.size()}, true, FileKind::script},
      {"script not executable", {reinterpret_cast<const std::byte*>(script.data()),
                                 reinterpret_cast<const std::byte*>(script.data()) + script.size()}, false,
       FileKind::other},
      {"three bytes", {std::byte{0x7f}, std::byte{'E'}, std::byte{'L'}}, true, FileKind::other},
  };
  for (const Case& c : cases) {
    // Pieces of one and three bytes split the four-byte ELF magic across calls, and pieces of one
    // split "#!" too, so the kind cannot be judged from the first piece alone. With 4096 the
    // 35-byte script arrives in a single call.
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      StreamedFile file(c.content.size(), c.executable);
      for (size_t at = 0; at < c.content.size(); at += piece) {
        // The last piece is usually short, and asking subspan for more than is left is undefined.
        // In threes, the 35-byte script goes in as eleven full pieces and one of two bytes.
        file.take(Bytes(c.content).subspan(at, std::min(piece, c.content.size() - at)));
      }
      const FileFacts facts = file.facts();
      EXPECT_EQ(facts.kind, c.kind);
      if (c.kind == FileKind::elf) { expect_facts(facts.elf, expected_facts(kFullProgram)); }
      // The interpreter is the path alone: the "python3" after the space is an argument to it and
      // must not be part of the name.
      if (c.kind == FileKind::script) { EXPECT_EQ(facts.interpreter, "/usr/bin/env"); }
    }
  }
  // The size is passed apart from the bytes, so the edge can be tested without 256 MiB of data. A
  // file of exactly the bound is still read; the bound is inclusive.
  EXPECT_EQ(examine_file(program, kLargestElfRead, true).kind, FileKind::elf);
  // One byte more and both ways of reading must give the same refusal, decided by the stated size
  // and not by how many bytes were handed over.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    FileFacts facts;
    if (streamed) {
      StreamedFile file(kLargestElfRead + 1, true);
      file.take(program);  // what the test can afford of it: the reader must not wait for the rest
      facts = file.facts();
    } else {
      facts = examine_file(program, kLargestElfRead + 1, true);
    }
    EXPECT_EQ(facts.kind, FileKind::unread);
    // The bound is 256 * 1048576 = 268435456, so the first size refused is 268435457. The note
    // gives the true size, and the kind says unread, which keeps such a file apart from a damaged
    // one.
    EXPECT_EQ(facts.note, "an ELF file of 268435457 bytes, more than the 256 MiB read: skipped");
  }
}

TEST(NeedsVersions, ComparedByNumbersComponentByComponent) {
  struct Case {
    std::string_view prefix;
    std::string_view a;
    std::string_view b;
    // The sign of the comparison of a with b, or nullopt where one of the two is not a version
    // under the prefix and no order may be claimed.
    std::optional<int> order;
  };
  // Read as text, "2.34" would sort before "2.4"; by numbers 34 is above 4. A component one side
  // lacks counts as zero, which makes 2.3 equal to 2.3.0 and 1.3.13 newer than 1.3. No order is
  // given for a word in place of numbers, another prefix, an empty component, or a component of
  // ten digits.
  const Case cases[] = {
      {"GLIBC_", "GLIBC_2.34", "GLIBC_2.4", 1},
      {"GLIBC_", "GLIBC_2.3", "GLIBC_2.25", -1},
      {"GLIBC_", "GLIBC_2.2.5", "GLIBC_2.3", -1},
      {"GLIBC_", "GLIBC_2.3", "GLIBC_2.3.0", 0},
      {"GLIBC_", "GLIBC_2.17", "GLIBC_2.17", 0},
      {"GLIBCXX_", "GLIBCXX_3.4.30", "GLIBCXX_3.4.9", 1},
      {"CXXABI_", "CXXABI_1.3.13", "CXXABI_1.3", 1},
      {"GLIBC_", "GLIBC_PRIVATE", "GLIBC_2.4", std::nullopt},
      {"GLIBC_", "GLIBCXX_3.4", "GLIBC_2.4", std::nullopt},
      {"GLIBC_", "GLIBC_2.", "GLIBC_2.4", std::nullopt},
      {"GLIBC_", "GLIBC_2..4", "GLIBC_2.4", std::nullopt},
      {"GLIBC_", "GLIBC_", "GLIBC_2.4", std::nullopt},
      {"GLIBC_", "GLIBC_2.1234567890", "GLIBC_2.4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + std::string(c.b));
    const std::optional<int> order = compare_versions(c.prefix, c.a, c.b);
    // Once both are known to agree on having a value, the next line may dereference c.order after
    // testing only order.
    ASSERT_EQ(order.has_value(), c.order.has_value());
    // Reduced to -1, 0 or 1 first, because only the sign of the result is compared, not its size.
    if (order) { EXPECT_EQ(*order < 0 ? -1 : *order > 0 ? 1 : 0, *c.order); }
  }
}

// ---------------------------------------------------------------------------
// The loader's search over trees of facts.

struct Paths {
  // Absent and empty are different things here. Without a RUNPATH an object still uses RPATHs,
  // while one that has it sets them aside, and an empty element within a path stands for the
  // working directory.
  std::optional<std::string> rpath = {};
  std::optional<std::string> runpath = {};
};

// The node is a plain file, not a link, with facts filled in by hand, so the search can be tested
// without bytes or a file system. No interpreter and no version needs are set; the search rows
// look only at libraries and search paths.
TreeNode elf_node(const std::string& name, bool program, std::vector<std::string> needed, const Paths& paths,
                  const std::string& soname = {}) {
  TreeNode node{name, false, {}, {}};
  node.facts.kind = FileKind::elf;
  node.facts.elf = {.loadable = true, .program = program, .needed = std::move(needed), .soname = soname,
                    .rpath = paths.rpath, .runpath = paths.runpath};
  return node;
}
// A program is a place where a search starts, and its RPATH is the one that loaded libraries and
// stray modules may inherit. That flag is the sole difference from what library() builds.
TreeNode program(const std::string& name, std::vector<std::string> needed, const Paths& paths = {}) {
  return elf_node(name, true, std::move(needed), paths);
}
// The soname is separate from the path because a later request can be met by either:
// lib/libcompat.so with the soname libtvx.so.2 answers for both names once it is loaded.
TreeNode library(const std::string& name, std::vector<std::string> needed = {}, const Paths& paths = {},
                 const std::string& soname = {}) {
  return elf_node(name, false, std::move(needed), paths, soname);
}
// The target is kept as written in the link and is resolved from the directory that holds the
// link: "lib/libtv.so.1" pointing to "libtv.so.1.2.3" means lib/libtv.so.1.2.3.
TreeNode link_node(const std::string& name, const std::string& target) { return {name, true, target, {}}; }
// Only the kind is set. The search has to pass such a file over by its kind, since there are no
// facts in it to match.
TreeNode foreign(const std::string& name) {
  TreeNode node{name, false, {}, {}};
  node.facts.kind = FileKind::foreign_elf;
  return node;
}
TreeNode script(const std::string& name) {
  TreeNode node{name, false, {}, {}};
  node.facts.kind = FileKind::script;
  node.facts.interpreter = "/bin/sh";
  return node;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a place is added. The "?" after it matches no expected line, so a value outside the enumeration
// fails the test.
std::string place_name(ElementPlace place) {
  switch (place) {
    case ElementPlace::absolute: return "absolute";
    case ElementPlace::climbs_out: return "climbs out";
    case ElementPlace::leaves_through_link: return "through a link";
    case ElementPlace::working_directory: return "working directory";
    case ElementPlace::machine_dependent: return "machine";
  }
  return "?";
}

// Flattens the map from library to the files lacking it into one line per pair, so a row can state
// its whole result, and an extra missing library fails it just as an absent one does.
std::vector<std::string> missing_of(const MachineNeeds& needs) {
  std::vector<std::string> lines;
  for (const auto& [library, files] : needs.libraries) {
    for (const MissingLibrary& missing : files) lines.push_back(library + " for " + missing.file);
  }
  // Sorted as whole lines, so rows do not depend on the order in which the search came upon the
  // files; their expected lists have to be written in that same order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Left unsorted, unlike the missing libraries: the order is part of the result, and the row with
// six elements expects them in the order they have in the RUNPATH.
std::vector<std::string> outside_of(const MachineNeeds& needs) {
  std::vector<std::string> lines;
  for (const OutsideElement& outside : needs.outside) {
    lines.push_back(outside.file + " " + outside.tag + " \"" + outside.element + "\" " + place_name(outside.place));
  }
  return lines;
}

TEST(NeedsSearch, EachRuleOfTheLoader) {
  // The defaults suit most rows: nothing outside the tree, bin/app as the main program and no
  // library path from a command. The missing list has no default, so each row must state it.
  struct Case {
    const char* what;
    std::vector<TreeNode> nodes;
    std::vector<std::string> missing;  // "library for file", sorted
    std::vector<std::string> outside = {};
    std::string main = "bin/app";
    std::vector<std::string> library_path = {};
  };
  // The same directory named by the two different tags. From bin/app both lead to lib, so a pair
  // of rows using one and then the other differs only in the rule for inheriting. From a program
  // at the top of the tree the same text climbs out.
  const Paths runpath_lib{.runpath = "$ORIGIN/../lib"};
  const Paths rpath_lib{.rpath = "$ORIGIN/../lib"};
  // In the breadth-first row, bin/app loads liba.so and libb.so before their own needs are looked
  // up. Then liba.so asks for libx.so with no path of its own, and fails; libb.so asks next and
  // finds lib/x/libx.so through its RUNPATH. So libx.so is missing for liba.so alone, though it
  // ends up loaded. In the row with one RUNPATH in two directories, "$ORIGIN/x" is a/x for one
  // library and b/x for the other, so a result remembered by the text alone would be wrong.
  const Case cases[] = {
      {"RUNPATH $ORIGIN/../lib", {program("bin/app", {"libtv.so.1"}, runpath_lib), library("lib/libtv.so.1")}, {}},
      {"${ORIGIN} is $ORIGIN",
       {program("bin/app", {"libtv.so.1"}, {.runpath = "${ORIGIN}/../lib"}), library("lib/libtv.so.1")}, {}},
      {"$ORIGIN ends where no name byte follows, as ${ORIGIN} does",
       {program("bin/app", {"libtv.so.1"}, {.runpath = "$ORIGIN.d:${ORIGIN}.e"}), library("bin.e/libtv.so.1")}, {}},
      {"$ORIGINAL is a name, relative to the working directory",
       {program("bin/app", {"libtv.so.1"}, {.runpath = "$ORIGINAL/../lib"}), library("lib/libtv.so.1")},
       {"libtv.so.1 for bin/app"},
       {"bin/app RUNPATH \"$ORIGINAL/../lib\" working directory"}},
      {"a link in the tree is the library it points to",
       {program("bin/app", {"libtv.so.1"}, runpath_lib), link_node("lib/libtv.so.1", "libtv.so.1.2.3"),
        library("lib/libtv.so.1.2.3")},
       {}},
      {"a link to an absolute path leads out",
       {program("bin/app", {"libtv.so.1"}, runpath_lib), link_node("lib/libtv.so.1", "/usr/lib/libtv.so.1")},
       {"libtv.so.1 for bin/app"}},
      {"a linked directory is followed",
       {program("bin/app", {"libtv.so.1"}, {.runpath = "$ORIGIN/../lib64"}), link_node("lib64", "lib"),
        library("lib/libtv.so.1")},
       {}},
      {"RPATH is inherited by what the program loads",
       {program("bin/app", {"libtv.so.1"}, rpath_lib), library("lib/libtv.so.1", {"libtvinner.so"}),
        library("lib/libtvinner.so")},
       {}},
      {"RUNPATH is not",
       {program("bin/app", {"libtv.so.1"}, runpath_lib), library("lib/libtv.so.1", {"libtvinner.so"}),
        library("lib/libtvinner.so")},
       {"libtvinner.so for lib/libtv.so.1"}},
      {"RUNPATH sets the object's own RPATH aside",
       {program("bin/app", {"libtv.so.1"}, {.rpath = "$ORIGIN/../lib", .runpath = "$ORIGIN/../none"}),
        library("lib/libtv.so.1")},
       {"libtv.so.1 for bin/app"}},
      {"an object with RUNPATH searches no loader's RPATH",
       {program("bin/app", {"libtv.so.1"}, rpath_lib),
        library("lib/libtv.so.1", {"libtvinner.so"}, {.runpath = "$ORIGIN/none"}), library("lib/libtvinner.so")},
       {"libtvinner.so for lib/libtv.so.1"}},
      {"a loader with RUNPATH passes the RPATH above it on",
       {program("bin/app", {"libtv.so.1"}, rpath_lib), library("lib/libtv.so.1", {"libmid.so"}, {.runpath = "$ORIGIN/mid"}),
        library("lib/mid/libmid.so", {"libtvinner.so"}), library("lib/libtvinner.so")},
       {}},
      {"a name the program loaded already",
       {program("bin/app", {"libtv.so.1", "libtvinner.so"}, runpath_lib), library("lib/libtv.so.1", {"libtvinner.so"}),
        library("lib/libtvinner.so")},
       {}},
      {"a soname the program loaded already",
       {program("bin/app", {"libcompat.so"}, runpath_lib), library("lib/libcompat.so", {}, {}, "libtvx.so.2"),
        library("plugins/mod.so", {"libtvx.so.2"})},
       {}},
      {"breadth first: a library loaded after the lookup does not count",
       {program("bin/app", {"liba.so", "libb.so"}, runpath_lib), library("lib/liba.so", {"libx.so"}),
        library("lib/libb.so", {"libx.so"}, {.runpath = "$ORIGIN/x"}), library("lib/x/libx.so")},
       {"libx.so for lib/liba.so"}},
      {"a module no program loads searches the program's RPATH",
       {program("bin/app", {}, rpath_lib), library("plugins/mod.so", {"libtv.so.1"}), library("lib/libtv.so.1")}, {}},
      {"but not its RUNPATH",
       {program("bin/app", {}, runpath_lib), library("plugins/mod.so", {"libtv.so.1"}), library("lib/libtv.so.1")},
       {"libtv.so.1 for plugins/mod.so"}},
      {"the library path",
       {program("bin/app", {"libtv.so.1"}), library("opt/lib/libtv.so.1")}, {}, {}, "bin/app", {"opt/lib"}},
      {"an ELF file for another processor is passed over",
       {program("bin/app", {"libtv.so.1"}, {.runpath = "$ORIGIN/../lib32:$ORIGIN/../lib"}), foreign("lib32/libtv.so.1"),
        library("lib/libtv.so.1")},
       {}},
      {"and is no library",
       {program("bin/app", {"libtv.so.1"}, {.runpath = "$ORIGIN/../lib32"}), foreign("lib32/libtv.so.1")},
       {"libtv.so.1 for bin/app"}},
      {"a name with a slash is a path, never searched for",
       {program("bin/app", {"$ORIGIN/../lib/libtv.so.1", "/opt/tv/libtvinner.so", "lib/libtv.so.1"}, runpath_lib),
        library("lib/libtv.so.1"), library("lib/libtvinner.so")},
       {"/opt/tv/libtvinner.so for bin/app", "lib/libtv.so.1 for bin/app"}},
      {"a script as main: what any program loads counts",
       {script("run"), program("bin/a", {"libtv.so.1"}, runpath_lib), library("lib/libtv.so.1"),
        library("plugins/mod.so", {"libtv.so.1"})},
       {}, {}, "run"},
      {"a program as main: what it loads counts, not what others do",
       {program("bin/app", {}), program("bin/helper", {"libtv.so.1"}, runpath_lib), library("lib/libtv.so.1"),
        library("plugins/mod.so", {"libtv.so.1"})},
       {"libtv.so.1 for plugins/mod.so"}},
      {"$ORIGIN/../lib at the top climbs out",
       {program("app", {"libtv.so.1"}, runpath_lib), library("lib/libtv.so.1")},
       {"libtv.so.1 for app"}, {"app RUNPATH \"$ORIGIN/../lib\" climbs out"}, "app"},
      {"every way out of the tree",
       {program("bin/app", {}, {.runpath = "/opt/tv/lib::lib:$ORIGIN/$LIB:$ORIGIN/../out:$ORIGIN/../lib/../.."}),
        link_node("out", "/srv"), library("lib/libtv.so.1")},
       {},
       {"bin/app RUNPATH \"/opt/tv/lib\" absolute", "bin/app RUNPATH \"\" working directory",
        "bin/app RUNPATH \"lib\" working directory", "bin/app RUNPATH \"$ORIGIN/$LIB\" machine",
        "bin/app RUNPATH \"$ORIGIN/../out\" through a link", "bin/app RUNPATH \"$ORIGIN/../lib/../..\" climbs out"}},
      {"one RUNPATH in two directories: each $ORIGIN its own",
       {program("bin/app", {"liba.so", "libb.so"}, {.runpath = "$ORIGIN/../a:$ORIGIN/../b"}),
        library("a/liba.so", {"libx.so"}, {.runpath = "$ORIGIN/x"}), library("a/x/libx.so"),
        library("b/libb.so", {"liby.so"}, {.runpath = "$ORIGIN/x"}), library("b/x/liby.so")},
       {}},
      {"an RPATH set aside by RUNPATH is not followed, nor reported",
       {program("bin/app", {}, {.rpath = "/opt/tv/lib", .runpath = "$ORIGIN"})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lookup on this machine always answers no, so what happens to be installed where the
    // tests run cannot change a row's result.
    const MachineNeeds needs =
        find_machine_needs({c.nodes, c.main}, {.library_path = c.library_path, .exists_here = [](const std::string&) {
                                                 return false;
                                               }});
    // Both lists are compared whole in each row, so a row about a missing library also proves that
    // no search path was wrongly reported as leading out.
    EXPECT_EQ(missing_of(needs), c.missing);
    EXPECT_EQ(outside_of(needs), c.outside);
  }
}

// What works here only: a library this machine finds through an element
// outside the tree, and not in its own library directories.
TEST(NeedsSearch, ALibraryFoundOnlyOutsideTheTreeIsWarnedAbout) {
  struct Case {
    const char* what;
    TreeNode program;
    // Stands in for the file system: the search is told that a path exists only if it is in this
    // set, so the rows need no real files outside a tree.
    std::set<std::string> on_this_machine;
    std::string found_here;  // empty: no such warning
  };
  // The library's absence from the tree is the same in these rows; what differs is where this
  // machine has it. A copy in the machine's own library directory makes the outside element
  // harmless for this library, so the second warning goes away. In the last row the tree root is
  // /srv/app, so $ORIGIN is /srv/app/bin and "$ORIGIN/../../lib" becomes /srv/lib.
  const Case cases[] = {
      {"through an absolute RUNPATH", program("bin/app", {"libtv.so.1"}, {.runpath = "/build/lib"}),
       {"/build/lib/libtv.so.1"}, "\"bin/app\" needs \"libtv.so.1\", which this machine finds only at "
                                  "\"/build/lib/libtv.so.1\", through the RUNPATH of \"bin/app\", outside the tree"},
      {"also in the machine's own directories", program("bin/app", {"libtv.so.1"}, {.runpath = "/build/lib"}),
       {"/build/lib/libtv.so.1", "/usr/lib/x86_64-linux-gnu/libtv.so.1"}, ""},
      {"nowhere", program("bin/app", {"libtv.so.1"}, {.runpath = "/build/lib"}), {}, ""},
      {"through an RPATH climbing out of the tree", program("bin/app", {"libtv.so.1"}, {.rpath = "$ORIGIN/../../lib"}),
       {"/srv/lib/libtv.so.1"}, "which this machine finds only at \"/srv/lib/libtv.so.1\", through the RPATH of \"bin/app\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MachineNeeds needs = find_machine_needs(
        {{c.program}, "bin/app"},
        {.tree_root = "/srv/app", .exists_here = [&](const std::string& path) { return c.on_this_machine.count(path) != 0; }});
    // An ASSERT, as front() on an empty vector is undefined and the next line uses it.
    ASSERT_FALSE(needs.warnings.empty());
    // The text is cut after the R so that it fits both "RUNPATH" and "RPATH". This warning about
    // the search path itself is expected in each row, wherever the library is found.
    EXPECT_NE(needs.warnings.front().find("\"bin/app\" has the R"), std::string::npos) << needs.warnings.front();
    // The search path gives one warning and the library found only outside gives the second,
    // always after it, which is why index 1 is looked at below.
    const bool warned = needs.warnings.size() == 2;
    EXPECT_EQ(warned, !c.found_here.empty());
    if (warned) { EXPECT_NE(needs.warnings[1].find(c.found_here), std::string::npos) << needs.warnings[1]; }
  }
}

// A library the tree holds where the loader does not look for it: the
// program runs with the machine's copy, or none, though the tree has the
// right one. Warned about whether or not this machine finds it elsewhere.
TEST(NeedsSearch, ALibraryTheTreeHoldsWhereTheLoaderDoesNotLookIsWarnedAbout) {
  // A path as left in a program by the place it was built in: absolute, so it does not move with
  // the tree.
  const std::string built = "/root/.pyenv/versions/3.11/lib";
  // The common part of the expected warnings. It names the file that needs the library, the
  // library, and the place in the tree where it lies unused, which together are what someone needs
  // to correct the search path.
  const std::string stray = "\"bin/python3.11\" needs \"libpython3.11.so.1.0\", which the loader would not find in "
                            "the tree: the tree holds it at \"lib/libpython3.11.so.1.0\", where the loader does not "
                            "look for it";
  struct Case {
    const char* what;
    std::string runpath;
    std::set<std::string> on_this_machine;
    std::vector<std::string> warnings;  // those about libpython
  };
  // The machine having its own copy does not silence the warning, since the program would then run
  // with that copy and not the tree's. Where the library is found only at the build path, the two
  // findings are joined into one warning and not given as two. With "$ORIGIN/../lib" the loader
  // gets to lib/ in the tree, and the copy at the build path no longer matters.
  const Case cases[] = {
      {"found nowhere here", built, {}, {stray}},
      {"the machine has its own copy", built,
       {built + "/libpython3.11.so.1.0", "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0"}, {stray}},
      {"found here only where it was built", built, {built + "/libpython3.11.so.1.0"},
       {stray + "; this machine finds it only at \"" + built +
        "/libpython3.11.so.1.0\", through the RUNPATH of \"bin/python3.11\", outside the tree"}},
      {"the RUNPATH leads to it", "$ORIGIN/../lib", {built + "/libpython3.11.so.1.0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MachineNeeds needs = find_machine_needs(
        {{program("bin/python3.11", {"libpython3.11.so.1.0"}, {.runpath = c.runpath}),
          library("lib/libpython3.11.so.1.0")},
         "bin/python3.11"},
        {.exists_here = [&](const std::string& path) { return c.on_this_machine.count(path) != 0; }});
    // The absolute RUNPATH draws a warning of its own, which is not the matter here, so only
    // warnings about the needed library are kept. Those are compared whole and by count, so a
    // repeated warning fails the row.
    std::vector<std::string> warnings;
    for (const std::string& warning : needs.warnings) {
      if (warning.find("needs \"libpython") != std::string::npos) warnings.push_back(warning);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// ---------------------------------------------------------------------------
// torvel-pack on trees of what the compiler made.

const fs::path kFixtures = NEEDS_FIXTURES_DIR;

// Without an overwrite option copy_file throws when the target exists, so a test that places two
// fixtures at one path stops at once. The file's mode is copied too, which keeps the programs
// executable.
void copy_fixture(const std::string& fixture, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(kFixtures / fixture, to);
}

// bin/app (RPATH $ORIGIN/../lib, or another program), lib/libtv.so.1 a
// link to lib/libtv.so.1.0, lib/libtvinner.so (which needs nothing): with
// the RPATH, a tree that carries all its program loads.
void make_tree(const fs::path& app, const std::string& program = "app_rpath") {
  // The program lands at bin/app whichever fixture it is, so the tests can change its search path
  // and leave the rest of the tree and the command line as they are.
  copy_fixture(program, app / "bin/app");
  // Stored under its full version, with the name the program asks for being a link. Reports are
  // therefore expected to name lib/libtv.so.1.0, the file itself, and not the link that led to it.
  copy_fixture("lib/libtv.so.1", app / "lib/libtv.so.1.0");
  make_symlink("libtv.so.1.0", app / "lib/libtv.so.1");
  copy_fixture("lib/libtvinner.so", app / "lib/libtvinner.so");
}

// A copy of libtv.so.1 cut short in the middle of its dynamic segment.
void write_damaged_library(const fs::path& path) {
  // The cut is placed from the real program header and not at a fixed offset, so it holds whatever
  // the linker laid out. What comes before the dynamic segment stays whole: the file is still
  // known as ELF, and the reader fails on the dynamic segment in particular.
  const torvel_test::ElfFile library = torvel_test::read_elf_file(kFixtures / "lib/libtv.so.1");
  const Elf64_Phdr dynamic = library.segment(PT_DYNAMIC);
  write_file(path, library.slice(0, dynamic.p_offset + dynamic.p_filesz / 2), 0755);
}

torvel_test::Outcome torvel_pack(const std::vector<std::string>& arguments) {
  return run_program(torvel_pack_program(), {.arguments = arguments});
}

// A closing newline does not add an empty last line: "a\nb\n" gives two lines, so back() is the
// last line with text. Empty input gives an empty vector, on which back() must not be called.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // When no newline is left, end is npos and the count becomes huge, but substr cuts it to what
    // remains. The next line then moves start to the end of the text so that the loop stops.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The lines of one group of the report, without its heading.
std::vector<std::string> group(const std::string& report, const std::string& heading) {
  // Items are indented by two spaces and headings are not, so a line without the indent either
  // opens the wanted group or closes it. A heading that never appears gives the same empty result
  // as a group without items.
  std::vector<std::string> items;
  bool inside = false;
  for (const std::string& line : lines_of(report)) {
    if (!line.starts_with("  ")) inside = line == heading;
    if (inside && line.starts_with("  ")) items.push_back(line);
  }
  return items;
}

TEST(Needs, ATreeCarryingItsLibrariesNeedsTheLoaderAndTheCLibraryAlone) {
  TempDir scratch;
  make_tree(scratch / "app");
  const auto needs = torvel_pack({"needs", scratch / "app", "--main", "bin/app"});
  ASSERT_EQ(needs.exit_code(), 0) << needs.err;
  EXPECT_EQ(group(needs.out, "interpreters:"),
            std::vector<std::string>{"  /lib64/ld-linux-x86-64.so.2  (PT_INTERP) for bin/app"});
  // The RPATH brings in libtv.so.1, and libtvinner.so through inheritance, so neither is listed.
  // Only the C library is left, wanted by two files and given on one line with both.
  EXPECT_EQ(group(needs.out, "libraries not in the tree:"),
            std::vector<std::string>{"  libc.so.6  for bin/app, lib/libtv.so.1.0"});
  EXPECT_TRUE(group(needs.out, "RUNPATH and RPATH outside the tree:").empty()) << needs.out;
  // The version number depends on the C library the fixtures were built against, so it is matched
  // by a pattern, and so is the summary's place at the very end of the output.
  EXPECT_TRUE(std::regex_search(
      needs.out, std::regex("\nneeds from the machine: /lib64/ld-linux-x86-64\\.so\\.2, libc\\.so\\.6 \\(GLIBC_2\\.[0-9]+\\)\n$")))
      << needs.out;
}

// The report and the loader agree: the program the report finds all of
// runs from the tree, the one it finds a library missing for fails on it.
TEST(Needs, RpathIsInheritedAndRunpathIsNotAsTheLoaderHasIt) {
  struct Case {
    const char* program;
    std::vector<std::string> libraries;
    bool runs;
  };
  // The trees differ only in the tag that holds "$ORIGIN/../lib". As RPATH it also serves
  // libtv.so.1 when that looks for libtvinner.so; as RUNPATH it serves bin/app alone, so
  // libtvinner.so is not found though it lies in the same directory.
  const Case cases[] = {
      {"app_rpath", {"  libc.so.6  for bin/app, lib/libtv.so.1.0"}, true},
      {"app_runpath",
       {"  libc.so.6  for bin/app, lib/libtv.so.1.0",
        "  libtvinner.so  for lib/libtv.so.1.0; the tree has lib/libtvinner.so, where the loader does not look for it"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir scratch;
    make_tree(scratch / "app", c.program);
    const auto needs = torvel_pack({"needs", scratch / "app", "--main", "bin/app"});
    EXPECT_EQ(group(needs.out, "libraries not in the tree:"), c.libraries) << needs.out;
    // The two variables are taken out of the environment because either could lend the loader a
    // library or a directory from the test's surroundings, and the run would then no longer show
    // what the tree does by itself.
    const auto run =
        run_program(scratch / "app/bin/app", {.environment = {{"LD_LIBRARY_PATH", std::nullopt}, {"LD_PRELOAD", std::nullopt}}});
    if (c.runs) {
      EXPECT_EQ(run.exit_code(), 0) << run.err;
    } else {
      EXPECT_NE(run.exit_code(), 0);
      // A non-zero status could have other causes, so the loader's message must also name the very
      // library the report called missing.
      EXPECT_NE(run.err.find("libtvinner.so"), std::string::npos) << run.err;
    }
  }
}

// build warns about what works on this machine only, --quiet silences it,
// --strict refuses it; the needs line ends a build's summary.
TEST(Needs, BuildWarnsAboutSearchPathsLeadingOutOfTheTree) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& scratch)> make;
    std::vector<std::string> warnings;  // each within standard error; none expected when empty
  };
  // The rows are built before the scratch directory exists, so "{SCRATCH}" holds its place until
  // the loop knows the path. In the second row the same fixture is put at bin/app and at the top:
  // from bin/ its RUNPATH stays within the tree, while from the top it leads to the lib directory
  // beside the tree, where the library is.
  const Case cases[] = {
      {"absolute RUNPATH to where the library was built",
       [](const fs::path& scratch) { copy_fixture("app_absolute", scratch / "app/bin/app"); },
       {"warning: \"bin/app\" has the RUNPATH \"" + (kFixtures / "lib").native() +
            "\": an absolute path, outside the tree wherever it runs",
        "warning: \"bin/app\" needs \"libtv.so.1\", which this machine finds only at \"" +
            (kFixtures / "lib/libtv.so.1").native() +
            "\", through the RUNPATH of \"bin/app\", outside the tree: copy it into the tree"}},
      {"$ORIGIN/../lib from the top, with the library beside the tree",
       [](const fs::path& scratch) {
         copy_fixture("app_runpath", scratch / "app/bin/app");
         copy_fixture("app_runpath", scratch / "app/app");
         copy_fixture("lib/libtv.so.1", scratch / "lib/libtv.so.1");
       },
       {"warning: \"app\" has the RUNPATH \"$ORIGIN/../lib\": climbs out of the tree",
        "warning: \"app\" needs \"libtv.so.1\", which this machine finds only at \"{SCRATCH}/lib/libtv.so.1\""}},
      {"a library the tree holds where the loader does not look",
       [](const fs::path& scratch) { make_tree(scratch / "app", "app_runpath"); },
       {"warning: \"lib/libtv.so.1.0\" needs \"libtvinner.so\", which the loader would not find in the tree: the "
        "tree holds it at \"lib/libtvinner.so\", where the loader does not look for it"}},
      {"a tree that carries its libraries", [](const fs::path& scratch) { make_tree(scratch / "app"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    c.make(scratch.path());
    const auto build = [&](std::vector<std::string> extra) {
      std::vector<std::string> arguments = {"build", scratch / "app", "--main", "bin/app", "-o", scratch / "out"};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      // The output of the build before is removed first, so that a file found after the strict
      // build could only come from that build. Removing a path that is not there is no error.
      fs::remove(scratch / "out");
      return torvel_pack(arguments);
    };
    const auto plain = build({});
    // Warnings alone do not fail a build: without --strict the status is 0 in each row.
    ASSERT_EQ(plain.exit_code(), 0) << plain.err;
    EXPECT_TRUE(lines_of(plain.err).back().starts_with("needs from the machine: /lib64/ld-linux-x86-64.so.2, "))
        << plain.err;
    if (c.warnings.empty()) {
      EXPECT_EQ(plain.err.find("warning"), std::string::npos) << plain.err;
      // With nothing to warn about, --strict must let the same tree through. The checks that
      // follow this branch are for rows with warnings only.
      EXPECT_EQ(build({"--strict"}).exit_code(), 0);
      continue;
    }
    // Taken by copy, as the placeholder is replaced in it and the row itself is const. The 9 below
    // is the length of "{SCRATCH}".
    for (std::string warning : c.warnings) {
      if (const size_t at = warning.find("{SCRATCH}"); at != std::string::npos) {
        warning.replace(at, 9, scratch.path().native());
      }
      EXPECT_NE(plain.err.find("torvel-pack: " + warning), std::string::npos) << plain.err;
    }
    // Standard error is empty altogether, so --quiet drops the closing needs line as well as the
    // warnings.
    EXPECT_EQ(build({"--quiet"}).err, "");
    // needs says the same on standard error, its report unchanged.
    const auto needs = torvel_pack({"needs", scratch / "app", "--main", "bin/app"});
    // The needs command only reports: it exits with 0 even where a build under --strict would
    // refuse the tree.
    EXPECT_EQ(needs.exit_code(), 0);
    for (std::string warning : c.warnings) {
      if (const size_t at = warning.find("{SCRATCH}"); at != std::string::npos) {
        warning.replace(at, 9, scratch.path().native());
      }
      EXPECT_NE(needs.err.find("torvel-pack: " + warning), std::string::npos) << needs.err;
    }
    EXPECT_EQ(torvel_pack({"needs", "-q", scratch / "app", "--main", "bin/app"}).err, "");
    const auto strict = build({"--strict"});
    EXPECT_EQ(strict.exit_code(), EX_DATAERR);
    EXPECT_NE(strict.err.find("(refused under --strict)"), std::string::npos) << strict.err;
    // A refusal must not leave a packed file that a later step could take for a good one.
    EXPECT_FALSE(fs::exists(scratch / "out")) << "output left behind";
  }
}

// A damaged ELF file, a script, a "#!" file that is no program: the report
// takes each for what it is, and packing goes on.
TEST(Needs, DamagedFilesAreReportedAndScriptsNameTheirInterpreter) {
  TempDir scratch;
  make_tree(scratch / "app");
  write_damaged_library(scratch / "app/lib/libbad.so");
  write_file(scratch / "app/run", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/app\"\n", 0755);
  // Mode 0644 is the point: without the executable bit the "#!" line is not used to start
  // anything, so /usr/bin/python3 must not show up among the interpreters.
  write_file(scratch / "app/share/tool.py", "#!/usr/bin/python3\n", 0644);
  const auto needs = torvel_pack({"needs", scratch / "app", "--main", "run"});
  ASSERT_EQ(needs.exit_code(), 0) << needs.err;
  // Although the main file is a script, the program bin/app in the tree still brings its own
  // loader into the list, and the shell is added with the kind of reference it came from.
  EXPECT_EQ(group(needs.out, "interpreters:"),
            (std::vector<std::string>{"  /lib64/ld-linux-x86-64.so.2  (PT_INTERP) for bin/app",
                                      "  /bin/sh  (\"#!\") for run"}));
  EXPECT_EQ(group(needs.out, "not read:"),
            std::vector<std::string>{"  lib/libbad.so  could not be read: its dynamic segment lies beyond its end"});
  // The count of files not read belongs to the summary line, so a reader of that line alone learns
  // that the needs listed may be incomplete.
  EXPECT_TRUE(lines_of(needs.out).back().ends_with(", /bin/sh; 1 file not read")) << needs.out;
  // Built with --strict to show that a damaged file in the tree is not among the things it
  // refuses; only its place in the report marks it.
  const auto build = torvel_pack({"build", scratch / "app", "--main", "run", "-o", scratch / "out", "--strict"});
  EXPECT_EQ(build.exit_code(), 0) << build.err;
}

TEST(Needs, TheNewestCLibraryVersionByNumbersWithWhatItMeans) {
  TempDir scratch;
  copy_fixture("lib/libtv.so.1", scratch / "app/lib/libtv.so.1");
  // No --main is given: a directory holding only a library can be examined too, and its needs are
  // then reported for the library itself.
  const auto needs = torvel_pack({"needs", scratch / "app"});
  ASSERT_EQ(needs.exit_code(), 0) << needs.err;
  EXPECT_EQ(group(needs.out, "newest symbol versions:"),
            std::vector<std::string>{"  libc.so.6  GLIBC_2.25 for lib/libtv.so.1: needs GLIBC_2.25 or newer from the "
                                     "machine's libc.so.6: distributions older than that C library cannot run it"});
  // The library's own companion is absent from this tree, so it is listed beside the C library,
  // but without a version.
  EXPECT_EQ(lines_of(needs.out).back(), "needs from the machine: libc.so.6 (GLIBC_2.25), libtvinner.so");
}

TEST(Needs, AStaticProgramNeedsNothingButTheKernel) {
  TempDir scratch;
  copy_fixture("app_static", scratch / "app/bin/app");
  const auto needs = torvel_pack({"needs", scratch / "app", "--main", "bin/app"});
  // The output is compared whole, so groups with nothing in them must not print even their
  // headings.
  EXPECT_EQ(needs.out, "needs from the machine: nothing but the kernel\n") << needs.err;
}

// A packed file's entries read as they stream by give the report of the
// tree it was packed from; list ends its totals with the same line.
TEST(Needs, APackedFileReportsAsItsTree) {
  TempDir scratch;
  // The tree mixes the cases a report can hold: libraries that resolve, a damaged file, a script
  // and a program whose RUNPATH leads outside. A difference between reading files from disk and
  // reading packed entries would then show up in at least one group.
  make_tree(scratch / "app");
  write_damaged_library(scratch / "app/lib/libbad.so");
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  copy_fixture("app_absolute", scratch / "app/bin/tool");
  const auto tree = torvel_pack({"needs", scratch / "app", "--main", "bin/app"});
  ASSERT_EQ(tree.exit_code(), 0) << tree.err;
  const std::string summary = lines_of(tree.out).back();

  // The main program is given when packing and not again below: a packed file has to carry it,
  // since needs is run on it without --main.
  pack_tree(scratch / "app", "bin/app", scratch / "launcher");
  ASSERT_EQ(torvel_pack({"block", scratch / "app", "--main", "bin/app", "-o", scratch / "block", "-q"}).exit_code(), 0);
  for (const char* packed : {"launcher", "block"}) {
    SCOPED_TRACE(packed);
    const auto needs = torvel_pack({"needs", scratch / packed});
    EXPECT_EQ(needs.exit_code(), 0) << needs.err;
    // Equal to the last byte, so order, names and reasons must not depend on whether the files
    // came from a directory or as a stream.
    EXPECT_EQ(needs.out, tree.out);
    // For needs, -q leaves the summary line on standard output and drops the groups; for list,
    // below, the same option drops the needs line.
    EXPECT_EQ(torvel_pack({"needs", "-q", scratch / packed}).out, summary + "\n");
    const auto list = torvel_pack({"list", scratch / packed});
    EXPECT_NE(list.out.find(" bytes\ntimes: kept\n" + summary + "\n"), std::string::npos) << list.out;
    EXPECT_EQ(torvel_pack({"list", "-q", scratch / packed}).out.find("needs"), std::string::npos);
  }
}

// A tree that carries the C library and the program loader, the loader its
// main program and the library directory named by the packed command: the
// packed file needs nothing but the kernel for what runs through the
// loader, and the report says what the loader stands in for.
TEST(Needs, ATreeThatCarriesItsLoaderAndCLibraryNeedsNothingWhenRunThroughIt) {
  TempDir scratch;
  make_tree(scratch / "app");
  // Taken from the machine running the test, so these two paths must exist there: canonical throws
  // when one does not. The loader and the C library come from the same machine because the two
  // have to match.
  fs::copy_file(fs::canonical("/lib64/ld-linux-x86-64.so.2"), scratch / "app/lib/ld-linux-x86-64.so.2");
  fs::copy_file(fs::canonical("/lib/x86_64-linux-gnu/libc.so.6"), scratch / "app/lib/libc.so.6");
  // The loader is the main program and is handed the real one as an argument, with {DIR} standing
  // for the tree. The report has to read this command to know that lib is searched for whatever
  // the loader starts.
  const fs::path launcher = pack_tree(scratch / "app", "lib/ld-linux-x86-64.so.2", scratch / "launcher",
                                      {"--arg", "--library-path", "--arg", "{DIR}/lib", "--arg", "{DIR}/bin/app"});
  const auto needs = torvel_pack({"needs", launcher});
  ASSERT_EQ(needs.exit_code(), 0) << needs.err;
  EXPECT_EQ(lines_of(needs.out).back(), "needs from the machine: nothing but the kernel") << needs.out;
  // The C library is listed as well because it names a program interpreter of its own. The entry
  // is kept in a separate group and not dropped, as the promise holds only for programs run
  // through the carried loader.
  EXPECT_EQ(group(needs.out, "interpreters the tree carries:"),
            std::vector<std::string>{"  /lib64/ld-linux-x86-64.so.2  (PT_INTERP) for bin/app, lib/libc.so.6: the main "
                                     "program lib/ld-linux-x86-64.so.2 stands in for it when it runs them; a program "
                                     "started directly needs the machine's"});
  const auto list = torvel_pack({"list", launcher});
  EXPECT_NE(list.out.find("\nneeds from the machine: nothing but the kernel\n"), std::string::npos) << list.out;
  // A directory has no command: the library the C library needs is not
  // looked for where the command's library path would find it.
  const auto directory = torvel_pack({"needs", scratch / "app", "--main", "lib/ld-linux-x86-64.so.2"});
  EXPECT_NE(lines_of(directory.out).back(), "needs from the machine: nothing but the kernel") << directory.out;
}

TEST(Needs, WhatItRefuses) {
  TempDir scratch;
  // One small script is enough here: it gives a directory and a packed file to misuse, and no
  // compiled fixture is needed.
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  pack_tree(scratch / "app", "run", scratch / "launcher");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    int status;
  };
  // The exit statuses separate the kinds of mistake: an option that does not fit the input is a
  // usage error, a path or main file that cannot be found is missing input, and a file that exists
  // but holds no block is bad data.
  const Case cases[] = {
      {{"needs", scratch / "launcher", "--main", "run"}, "--main is for a directory", EX_USAGE},
      {{"needs", scratch / "app", "--main", "missing"}, "--main \"missing\" is not a file in", EX_NOINPUT},
      {{"needs", "/bin/sh"}, "\"/bin/sh\" is not a packed file (no block found)", EX_DATAERR},
      {{"needs", scratch / "nothing"}, "couldn't open", EX_NOINPUT},
  };
  for (const Case& c : cases) {
    // The last argument differs from row to row, so it is enough to tell which one failed.
    SCOPED_TRACE(c.arguments.back());
    const auto needs = torvel_pack(c.arguments);
    EXPECT_EQ(needs.exit_code(), c.status);
    EXPECT_NE(needs.err.find(c.message), std::string::npos) << needs.err;
  }
}

}  // namespace
}  // namespace torvel::pack
