// The ELF rewrite: every kind of object gets the run path and flag the
// loader needs and, with an interpreter, the room; every unusual file is
// refused with why; and real programs, PIE and not, rewritten with their
// libraries, the C library and the loader into a tree, run there as they
// ran here, without a loader variable.
#include "packer/elf_rewrite.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packer/elf_dynamic.h"
#include "packer/elf_program.h"
#include "tests/support/elf_file.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::build_elf;
using torvel_test::ElfFile;
using torvel_test::ElfImage;
using torvel_test::ElfSpec;
using torvel_test::kElfLoadAddress;
using torvel_test::read_file;
using torvel_test::TempDir;
using torvel_test::write_file;

// The loader replaces $ORIGIN with the directory of the object that holds the run path. From
// app/bin and from app/plugins alike, this leads to app/.torvel-libs.
constexpr const char* kCarried = "$ORIGIN/../.torvel-libs";
// Serves both as the interpreter path written into built files and as the place where the
// real-program test finds this machine's loader.
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

Bytes bytes_of(const std::vector<std::byte>& bytes) { return {bytes.data(), bytes.size()}; }
// The length is passed explicitly because the files hold NUL bytes, at which a plain C string
// would end.
std::string text_of(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A note header after the loaded segment, as a linker writes one for a
// build id.
ElfImage with_note(ElfImage image) {
  // The note's file and memory sizes are both 0, so it describes no bytes. What matters is its
  // slot in the header table: the rewrite turns it into the header of the new loaded segment, and
  // refuses a file that has no such slot after its loads.
  image.add_segment({PT_NOTE, PF_R, sizeof(Elf64_Ehdr), kElfLoadAddress + sizeof(Elf64_Ehdr),
                     kElfLoadAddress + sizeof(Elf64_Ehdr), 0, 0, 4});
  return image;
}

// Value of the first dynamic entry with this tag. An absent entry gives nullopt, which stays
// distinct from an entry whose value is 0.
std::optional<std::uint64_t> dynamic_value(const ElfFile& elf, std::int64_t tag) {
  for (const Elf64_Dyn& entry : elf.dynamic_entries()) {
    if (entry.d_tag == tag) return entry.d_un.d_val;
  }
  return std::nullopt;
}

// The loader ignores DT_RPATH in an object that also has DT_RUNPATH, so the carried directory must
// join whichever of the two is read. It goes after the object's own elements, and DF_1_NODEFLIB
// keeps the search out of the system's default directories.
TEST(ElfRewrite, EachKindOfObjectGetsTheCarriedRunPathAndNoDefaultDirectories) {
  const std::string carried = kCarried;
  const struct {
    const char* what;
    ElfSpec spec;
    // A nullopt means the entry must be absent, which differs from an empty string: an RPATH of ""
    // is one empty element and becomes ":" plus the carried directory.
    std::optional<std::string> rpath;    // after the rewrite
    std::optional<std::string> runpath;  // after the rewrite
    // The exact DT_FLAGS_1 value expected. Bits already set must survive, so DF_1_PIE (0x08000000)
    // with DF_1_NODEFLIB (0x800) added gives 0x08000800.
    std::uint64_t flags_1;
  } cases[] = {
      {"program without a run path",
       {.interpreter = kLoader, .needed = {"libc.so.6"}, .versions = {{"libc.so.6", "GLIBC_2.34"}}},
       carried,
       std::nullopt,
       DF_1_NODEFLIB},
      {"PIE with an RPATH of its own",
       {.interpreter = kLoader, .needed = {"libtv.so"}, .rpath = "$ORIGIN/../lib", .flags_1 = DF_1_PIE},
       "$ORIGIN/../lib:" + carried,
       std::nullopt,
       DF_1_PIE | DF_1_NODEFLIB},
      {"program with a RUNPATH: the RPATH would be ignored",
       {.type = ET_EXEC, .interpreter = kLoader, .needed = {"libtv.so"}, .runpath = "$ORIGIN/../lib"},
       std::nullopt,
       "$ORIGIN/../lib:" + carried,
       DF_1_NODEFLIB},
      {"both: the RUNPATH is the one the loader reads",
       {.interpreter = kLoader, .needed = {"libtv.so"}, .rpath = "/opt/old", .runpath = "$ORIGIN"},
       "/opt/old",
       "$ORIGIN:" + carried,
       DF_1_NODEFLIB},
      {"plugin with a RUNPATH of its own",
       {.needed = {"libz.so.1"}, .soname = "libplugin.so", .runpath = "$ORIGIN"},
       std::nullopt,
       "$ORIGIN:" + carried,
       DF_1_NODEFLIB},
      {"library without a run path",
       {.needed = {"libz.so.1"}, .soname = "libtv.so"},
       carried,
       std::nullopt,
       DF_1_NODEFLIB},
      {"library whose flags are kept",
       {.soname = "libtv.so", .flags_1 = DF_1_NOW},
       carried,
       std::nullopt,
       DF_1_NOW | DF_1_NODEFLIB},
      {"the carried directory is not added twice",
       {.interpreter = kLoader, .needed = {"libtv.so"}, .runpath = carried + ":$ORIGIN"},
       std::nullopt,
       carried + ":$ORIGIN",
       DF_1_NODEFLIB},
      {"an empty element stays one",
       {.interpreter = kLoader, .needed = {"libtv.so"}, .rpath = ""},
       ":" + carried,
       std::nullopt,
       DF_1_NODEFLIB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ElfImage original = with_note(build_elf(c.spec));
    const ElfRewriteOutcome outcome = rewrite_elf(bytes_of(original.bytes), {kCarried});
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(outcome.rewritten) << outcome.refusal;
    const std::vector<std::byte>& bytes = outcome.rewritten->bytes;

    // What the loader reads, through the packer's own reader.
    const ElfReading reading = read_elf_dynamic(bytes_of(bytes));
    ASSERT_EQ(reading.outcome, ElfOutcome::read) << reading.why;
    EXPECT_EQ(reading.dynamic.rpath, c.rpath);
    EXPECT_EQ(reading.dynamic.runpath, c.runpath);
    // The names and version needs must come through as they were specified, although the dynamic
    // section that refers to them has moved.
    EXPECT_EQ(reading.dynamic.needed, c.spec.needed);
    EXPECT_EQ(reading.dynamic.soname, c.spec.soname);
    EXPECT_EQ(reading.dynamic.interpreter, c.spec.interpreter);
    EXPECT_EQ(reading.dynamic.version_needs.size(), c.spec.versions.size());
    const ElfFile elf(text_of(bytes), "the rewritten file");
    EXPECT_EQ(dynamic_value(elf, DT_FLAGS_1), c.flags_1);

    // The new segment: last of the loads, page-aligned, writable, beyond
    // every old byte and address, holding the dynamic section.
    const std::vector<Elf64_Phdr> segments = elf.segments();
    // The count stays the same because the note's header is reused. The table cannot grow in
    // place: the interpreter string follows it directly.
    EXPECT_EQ(segments.size(), original.get<Elf64_Ehdr>(0).e_phnum);
    EXPECT_TRUE(
        std::none_of(segments.begin(), segments.end(), [](const Elf64_Phdr& s) { return s.p_type == PT_NOTE; }));
    // Loaded segments have to be listed in ascending address order. The note stood after the old
    // load, so the segment that takes its slot may have the highest address.
    const Elf64_Phdr added = segments.back();
    ASSERT_EQ(added.p_type, PT_LOAD);
    EXPECT_EQ(added.p_flags, PF_R | PF_W);
    EXPECT_EQ(added.p_offset % 4096, 0u);
    EXPECT_EQ(added.p_vaddr % 4096, 0u);
    // Starting at or beyond the old end, in the file as well as in memory, means the new segment
    // covers nothing that was there before.
    EXPECT_GE(added.p_offset, original.bytes.size());
    EXPECT_GE(added.p_vaddr, kElfLoadAddress + original.bytes.size());
    // The segment reaches exactly to the end of the file, so no appended byte is left unmapped.
    EXPECT_EQ(added.p_offset + added.p_filesz, bytes.size());
    const Elf64_Phdr dynamic = elf.segment(PT_DYNAMIC);
    EXPECT_GE(dynamic.p_offset, added.p_offset);
    // The dynamic section must lie equally far into the segment in the file and in memory.
    // Otherwise the loader, which goes by address, would read other bytes than the ones written.
    EXPECT_EQ(dynamic.p_vaddr - added.p_vaddr, dynamic.p_offset - added.p_offset);

    // Nothing else of the old file changed: the bytes after the header table.
    const std::uint64_t tables_end = original.interpreter;
    // Only the ELF header and the program header table before this point may differ. The
    // comparison stops at the old size, since the rewritten file continues with the new segment.
    EXPECT_EQ(text_of(bytes).substr(tables_end, original.bytes.size() - tables_end),
              text_of(original.bytes).substr(tables_end));

    const std::optional<InterpreterRoom>& room = outcome.rewritten->interpreter_room;
    // Room is made only for an object that names an interpreter, so the plugin and library cases
    // end here.
    ASSERT_EQ(room.has_value(), !c.spec.interpreter.empty());
    if (!room) continue;
    EXPECT_EQ(room->size, kInterpreterRoom);
    EXPECT_EQ(room->offset, added.p_offset);
    const Elf64_Phdr interpreter = elf.segment(PT_INTERP);
    EXPECT_EQ(interpreter.p_offset, room->offset);
    EXPECT_EQ(interpreter.p_vaddr, added.p_vaddr);
    // The header covers the whole room, not just the present path, so a longer path can be filled
    // in later without touching any header.
    EXPECT_EQ(interpreter.p_filesz, kInterpreterRoom);
    std::string padded = c.spec.interpreter;
    padded.resize(kInterpreterRoom, '\0');
    EXPECT_EQ(elf.slice(room->offset, room->size), padded);
  }
}

// Each file is built complete except for the one thing under test, so that the refusal names that
// and not something met earlier. This is why most of them carry a note header.
TEST(ElfRewrite, AnUnusualFileIsRefusedWithWhy) {
  const ElfSpec program{.interpreter = kLoader, .needed = {"libc.so.6"}};
  // This spec has no library, soname or run path, so no dynamic entry refers to a string. The
  // cases that drop or misplace DT_STRTAB therefore test the table itself and not the lookup of
  // some name.
  const ElfSpec flags_only{.interpreter = kLoader, .flags_1 = DF_1_PIE};
  const struct {
    const char* what;
    std::function<std::vector<std::byte>()> file;
    std::string request = kCarried;
    // Only a part of the refusal is compared, so the rest of its wording may change freely.
    const char* reason;  // within the refusal
  } cases[] = {
      {"not ELF",
       [] {
         const std::string text = "#!/bin/sh\n";
         auto b = as_bytes(text);
         return std::vector<std::byte>(b.begin(), b.end());
       },
       kCarried, "it is not an ELF file"},
      {"32-bit", [&] { return with_note(build_elf({.elf_class = ELFCLASS32, .interpreter = kLoader})).bytes; },
       kCarried, "it is a 32-bit ELF file"},
      {"another machine",
       [&] {
         return with_note(build_elf({.machine = EM_RISCV, .interpreter = kLoader, .needed = {"libc.so.6"}})).bytes;
       },
       kCarried, "it is an ELF file for RISC-V"},
      {"header cut short",
       [&] {
         auto image = with_note(build_elf(program));
         // An Elf64_Ehdr takes 64 bytes, so 40 cut it off in the middle.
         image.cut_to(40);
         return image.bytes;
       },
       kCarried, "it could not be read: its header is cut short"},
      {"cut short in its dynamic section",
       [&] {
         auto image = with_note(build_elf(program));
         // Eight bytes are half of the first 16-byte dynamic entry.
         image.cut_to(image.dynamic + 8);
         return image.bytes;
       },
       kCarried, "it could not be read: its dynamic segment lies beyond its end"},
      {"dynamic section without its end",
       [&] {
         auto image = with_note(build_elf(program));
         // Room for a single entry, which is not DT_NULL.
         image.set_segment(PT_DYNAMIC, &Elf64_Phdr::p_filesz, 16);
         return image.bytes;
       },
       kCarried, "its dynamic segment does not end with DT_NULL"},
      {"no string table",
       [&] {
         auto image = with_note(build_elf(flags_only));
         image.drop_entry(DT_STRTAB);
         return image.bytes;
       },
       kCarried, "its dynamic section names no string table"},
      {"string table outside the loaded bytes",
       [&] {
         auto image = with_note(build_elf(flags_only));
         image.set_entry(DT_STRTAB, 0x10);
         return image.bytes;
       },
       kCarried, "its string table lies outside what it loads from the file"},
      {"two RUNPATHs",
       [&] {
         auto image = with_note(build_elf({.interpreter = kLoader, .rpath = "/a", .runpath = "/b"}));
         // The RPATH entry is overwritten in place with a second DT_RUNPATH. The number of entries
         // and the final DT_NULL stay as they were, so the duplicate is the only oddity.
         image.put(image.entry_at(DT_RPATH), Elf64_Dyn{DT_RUNPATH, {1}});
         return image.bytes;
       },
       kCarried, "its dynamic section has more than one DT_RUNPATH"},
      {"no note header", [&] { return build_elf(program).bytes; }, kCarried,
       "it has no note header (PT_NOTE) after its loaded segments"},
      {"a note only before the loads",
       [&] {
         auto image = build_elf(program);
         const Elf64_Phdr load = image.segment(PT_LOAD);
         // The load is copied first, then its header is turned into a note and the copy appended.
         // The order becomes note before load, and a new segment in the note's slot would break
         // the ascending order of the loads.
         image.set_segment(PT_LOAD, &Elf64_Phdr::p_type, PT_NOTE);
         image.add_segment(load);
         return image.bytes;
       },
       kCarried, "it has no note header (PT_NOTE) after its loaded segments"},
      {"overlapping segments",
       [&] {
         auto image = build_elf(program);
         // The same segment twice claims the same addresses twice. The note is added afterwards,
         // so the file is not refused for lacking one.
         image.add_segment(image.segment(PT_LOAD));
         return with_note(image).bytes;
       },
       kCarried, "its loaded segments overlap or are out of order"},
      {"a loaded segment past the end",
       [&] {
         auto image = with_note(build_elf(program));
         // No file holds this many bytes, and adding an offset of 9 or more to the size would wrap
         // around to a small number.
         image.set_segment(PT_LOAD, &Elf64_Phdr::p_filesz, UINT64_MAX - 8);
         return image.bytes;
       },
       kCarried, "a loaded segment lies beyond its end"},
      {"a loaded segment past the address space",
       [&] {
         auto image = with_note(build_elf(program));
         // User addresses on x86-64 with four-level paging end at 2^47, so a segment of that size
         // starting above 0 passes the limit.
         image.set_segment(PT_LOAD, &Elf64_Phdr::p_memsz, std::uint64_t{1} << 47);
         return image.bytes;
       },
       kCarried, "a loaded segment reaches past the address space"},
      {"offset and address aligned apart",
       [&] {
         auto image = with_note(build_elf(program));
         // The address moves by 8 while the offset stays. Mapping a file needs both to leave the
         // same remainder when divided by the page size.
         image.set_segment(PT_LOAD, &Elf64_Phdr::p_vaddr, kElfLoadAddress + 8);
         return image.bytes;
       },
       kCarried, "a loaded segment's offset and address are not aligned alike"},
      {"static program", [&] { return with_note(build_elf({.type = ET_EXEC, .entry = 0x401000})).bytes; }, kCarried,
       "it has no dynamic section"},
      {"the program loader",
       [&] { return with_note(build_elf({.entry = 0x1000, .soname = "ld-linux-x86-64.so.2"})).bytes; }, kCarried,
       "it is a program loader"},
      {"an object file", [&] { return with_note(build_elf({.type = ET_REL, .needed = {"libc.so.6"}})).bytes; },
       kCarried, "it is neither a program nor a shared library"},
      {"a run path that would split", [&] { return with_note(build_elf(program)).bytes; }, "$ORIGIN/a:/b",
       "the carried directory's run path holds a ':'"},
      {"an empty run path", [&] { return with_note(build_elf(program)).bytes; }, "", "run path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::byte> file = c.file();
    const ElfRewriteOutcome outcome = rewrite_elf(bytes_of(file), {c.request});
    EXPECT_FALSE(outcome.rewritten);
    EXPECT_NE(outcome.refusal.find(c.reason), std::string::npos) << outcome.refusal;
  }
}

// The path and its closing NUL must fit the room together. A slash and kInterpreterRoom - 2
// letters leave one byte for the NUL and fit; one letter more fills the room and is refused.
TEST(ElfRewrite, TheRoomTakesAPathUpToItsLastNul) {
  const ElfImage original = with_note(build_elf({.interpreter = kLoader, .needed = {"libc.so.6"}}));
  const ElfRewriteOutcome outcome = rewrite_elf(bytes_of(original.bytes), {kCarried});
  ASSERT_TRUE(outcome.rewritten) << outcome.refusal;
  // The spec names an interpreter, so the optional holds a room here.
  const InterpreterRoom room = *outcome.rewritten->interpreter_room;
  const struct {
    const char* what;
    std::string path;
    // Passed separately from the path so that the last two cases can give a false room: one that
    // starts two bytes before the file's end, and one whose offset plus size overflows 64 bits.
    InterpreterRoom room;
    bool fits;
  } cases[] = {
      {"a short path", "/run/app/.torvel-libs/ld.so", room, true},
      {"the longest path", "/" + std::string(kInterpreterRoom - 2, 'd'), room, true},
      {"no byte left for the NUL", "/" + std::string(kInterpreterRoom - 1, 'd'), room, false},
      {"an empty path", "", room, false},
      {"a NUL inside", std::string("/a\0b", 4), room, false},
      {"a room past the end", "/a", {outcome.rewritten->bytes.size() - 2, room.size}, false},
      {"a room whose end wraps around", "/a", {room.offset, UINT64_MAX}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the untouched rewrite, so a path filled in earlier cannot hide a
    // failure.
    std::vector<std::byte> bytes = outcome.rewritten->bytes;
    EXPECT_EQ(fill_interpreter_room(bytes, c.room, c.path), c.fits);
    if (!c.fits) {
      // A refusal must come before the first write, leaving the caller's bytes usable.
      EXPECT_EQ(bytes, outcome.rewritten->bytes) << "changed though refused";
      continue;
    }
    // Only the room changed; the kernel reads the path up to its NUL.
    std::string expected = text_of(outcome.rewritten->bytes);
    std::string room_text = c.path;
    // Everything after the path must be NUL, so that no tail of the interpreter path that stood
    // there before remains.
    room_text.resize(room.size, '\0');
    expected.replace(room.offset, room.size, room_text);
    EXPECT_EQ(text_of(bytes), expected);
    const ElfReading reading = read_elf_dynamic(bytes_of(bytes));
    ASSERT_EQ(reading.outcome, ElfOutcome::read) << reading.why;
    EXPECT_EQ(reading.dynamic.interpreter, c.path);
  }
}

// ---------------------------------------------------------------------------
// Real programs.

const fs::path kFixtures = REWRITE_FIXTURES_DIR;

// Where this machine keeps a library, its links followed.
fs::path machine_library(const std::string& name) {
  // The first directory that has the name wins, the multiarch ones coming before lib64. An empty
  // path means not found, and the caller must check for it before reading.
  for (const char* directory : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64"}) {
    const fs::path path = fs::path(directory) / name;
    if (fs::exists(path)) return fs::canonical(path);
  }
  return {};
}

std::vector<std::byte> read_bytes(const fs::path& path) {
  const std::string text = read_file(path);
  const auto bytes = as_bytes(text);
  return {bytes.begin(), bytes.end()};
}

// `source` rewritten into `target` for a run path of `carried`; the
// interpreter room filled with `loader` when it has one.
void rewrite_into(const fs::path& source, const fs::path& target, const std::string& carried,
                  const fs::path& loader = {}) {
  // The assertions below return from this function only, not from the test that calls it. The
  // caller has to ask HasFatalFailure before it relies on the target.
  SCOPED_TRACE(source.string());
  const std::vector<std::byte> original = read_bytes(source);
  ElfRewriteOutcome outcome = rewrite_elf(bytes_of(original), {carried});
  ASSERT_TRUE(outcome.rewritten) << source << " cannot be rewritten: " << outcome.refusal;
  // An object may have an interpreter and still be given no loader, as with glibc's own libc.so.6.
  // Its room then keeps the old path, which plays no part when it is loaded as a library.
  if (outcome.rewritten->interpreter_room && !loader.empty()) {
    ASSERT_TRUE(fill_interpreter_room(outcome.rewritten->bytes, *outcome.rewritten->interpreter_room, loader.string()));
  }
  write_file(target, text_of(outcome.rewritten->bytes), 0755);
}

// The lines of a run's output, those saying where things came from apart.
struct Printed {
  std::vector<std::string> lines;
  std::map<std::string, std::string> from;  // "from libz /path": libz -> /path
};

// Sorts the output into lines that must be equal in both runs and origins that must differ. The
// "exe" line is dropped because it names the program's own path, which the test checks separately.
Printed split_output(const std::string& out) {
  Printed printed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("from ")) {
      // The search starts after the five characters of "from ". In "from libz /path" the space is
      // found at 9, so the key is the four characters from 5 and the value starts at 10. Without a
      // second space the key is the rest of the line and the value is empty.
      const size_t space = line.find(' ', 5);
      printed.from[line.substr(5, space - 5)] = space == std::string::npos ? "" : line.substr(space + 1);
    } else if (!line.starts_with("exe ")) {
      printed.lines.push_back(line);
    }
  }
  return printed;
}

// A tree as the launcher unpacks it: app/bin/program, app/.torvel-libs/
// with the program's libraries, the C library, libgcc_s and the loader
// from this machine, app/plugins/ with the plugin and its helper; every
// ELF file rewritten, the loader apart, which is carried as it is.
TEST(ElfRewrite, RealProgramsRunWithTheCarriedLoaderAndLibraries) {
  const std::vector<std::string> machine_libraries = {"libc.so.6", "libz.so.1", "libgcc_s.so.1"};
  for (const std::string& name : machine_libraries) {
    ASSERT_FALSE(machine_library(name).empty()) << name << " is not on this machine";
  }
  // The name is usually a link, so it is followed to the file whose contents are copied into the
  // tree.
  const fs::path machine_loader = fs::canonical(kLoader);
  for (const char* program : {"program_pie", "program_no_pie"}) {
    SCOPED_TRACE(program);
    // As it runs here, its own library through the variable.
    const torvel_test::Outcome reference = torvel_test::run_program(
        kFixtures / "bin" / program, {.environment = {{"LD_LIBRARY_PATH", (kFixtures / "lib").string()}}});
    // The reference run has to succeed first, or its output would be no standard for the rewritten
    // program.
    ASSERT_TRUE(reference.exited() && reference.exit_code() == 0) << reference.out << reference.err;
    const Printed expected = split_output(reference.out);
    // A fixed count keeps two equally empty outputs from passing as equal.
    ASSERT_EQ(expected.lines.size(), 4u) << reference.out;

    TempDir scratch;
    // The temporary directory may itself be reached through a link. Resolving it first lets the
    // paths the program prints be compared directly with the ones built here.
    const fs::path app = fs::canonical(scratch.path()) / "app";
    const fs::path carried = app / ".torvel-libs";
    const fs::path loader = carried / "ld-linux-x86-64.so.2";
    write_file(loader, read_file(machine_loader), 0755);
    // Confirms that the rewriter refuses the loader, which is why it is copied above byte for
    // byte.
    const ElfRewriteOutcome loader_outcome = rewrite_elf(bytes_of(read_bytes(machine_loader)), {"$ORIGIN"});
    EXPECT_NE(loader_outcome.refusal.find("it is a program loader"), std::string::npos) << loader_outcome.refusal;
    for (const std::string& name : machine_libraries) {
      // These libraries lie side by side in the carried directory, so their run path is $ORIGIN
      // alone.
      rewrite_into(machine_library(name), carried / name, "$ORIGIN");
    }
    rewrite_into(kFixtures / "lib/libcarried.so", carried / "libcarried.so", "$ORIGIN");
    // The plugin and its helper lie one level down, as the program does in bin, so the same
    // relative run path serves them.
    rewrite_into(kFixtures / "plugins/librewrite_plugin.so", app / "plugins/librewrite_plugin.so", kCarried);
    rewrite_into(kFixtures / "plugins/librewrite_helper.so", app / "plugins/librewrite_helper.so", kCarried);
    // Only the program is given the loader's path. It has to be absolute, since the kernel does
    // not expand $ORIGIN in an interpreter path.
    rewrite_into(kFixtures / "bin" / program, app / "bin/program", kCarried, loader);
    // Stops if one of the rewrites above failed; otherwise the run would fail on an incomplete
    // tree and hide the cause.
    if (HasFatalFailure()) return;

    const torvel_test::Outcome run = torvel_test::run_program(
        app / "bin/program", {.environment = {{"LD_LIBRARY_PATH", std::nullopt}, {"LD_PRELOAD", std::nullopt}}});
    ASSERT_TRUE(run.exited() && run.exit_code() == 0) << run.out << run.err;
    const Printed printed = split_output(run.out);
    EXPECT_EQ(printed.lines, expected.lines);
    EXPECT_NE(run.out.find("exe " + (app / "bin/program").string() + "\n"), std::string::npos) << run.out;
    // If the program printed no such line, at throws and the test fails.
    EXPECT_EQ(printed.from.at("loader"), loader.string());
    for (const auto& [what, file] : std::map<std::string, fs::path>{{"libc", carried / "libc.so.6"},
                                                                    {"libz", carried / "libz.so.1"},
                                                                    {"greeting", carried / "libcarried.so"},
                                                                    {"plugin", app / "plugins/librewrite_plugin.so"}}) {
      SCOPED_TRACE(what);
      // Fatal, so the lookup on the next line cannot throw for a missing name.
      ASSERT_TRUE(printed.from.contains(what)) << run.out;
      // The loader may report a path as it was searched, such as
      // app/bin/../.torvel-libs/libz.so.1. Normalizing it gives app/.torvel-libs/libz.so.1, the
      // form built here.
      EXPECT_EQ(fs::weakly_canonical(printed.from.at(what)), file);
    }

    // The plugin keeps its own element first.
    const ElfReading plugin = read_elf_dynamic(bytes_of(read_bytes(app / "plugins/librewrite_plugin.so")));
    EXPECT_EQ(plugin.dynamic.runpath, std::string("$ORIGIN:") + kCarried);
    // Tools that read sections see the new dynamic section.
    const ElfFile rewritten = torvel_test::read_elf_file(app / "bin/program");
    // The loader and the kernel go by program headers alone, so a section header still pointing at
    // the old place would not show in the run above. It has to be compared here.
    EXPECT_EQ(rewritten.section(".dynamic").sh_offset, rewritten.segment(PT_DYNAMIC).p_offset);
    EXPECT_EQ(rewritten.section(".interp").sh_offset, rewritten.segment(PT_INTERP).p_offset);
  }
}

}  // namespace
}  // namespace torvel::pack
