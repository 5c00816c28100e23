// The libraries a tree takes from the machine: the loader cache read from
// files the test writes, sound and damaged in one place a row; paths
// walked below a root; the loader's search on a machine the test builds
// in a directory (its cache, its directories, its links), one rule a row;
// and the closure of programs the compiler made, on this machine.
#include "packer/machine_libraries.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "packer/loader_cache.h"
#include "packer/pack_error.h"
#include "packer/root_path.h"
#include "packer/tree_facts.h"
#include "tests/support/elf_file.h"
#include "tests/support/files.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::build_elf;
using torvel_test::ElfSpec;
using torvel_test::make_symlink;
using torvel_test::TempDir;
using torvel_test::write_file;

// ---------------------------------------------------------------------------
// The loader cache.

constexpr std::int32_t kX86_64 = 0x0303;
// Shares its low byte with kX86_64 and differs only in the next one, so a reader has to compare
// both bytes to tell the two kinds apart.
constexpr std::int32_t kI386 = 0x0003;
// Bit 62 of an entry's hwcap field. Rows that carry it must be dropped, whatever their other bits
// say.
constexpr std::uint64_t kHwcapsSubdirectory = std::uint64_t{1} << 62;

// One entry to write into a cache. With the defaults it is a baseline x86-64 library, the kind the
// reader keeps, so a row spells out flags or hwcap only to be something else.
struct CacheRow {
  std::string name;
  std::string path;
  std::int32_t flags = kX86_64;
  std::uint64_t hwcap = 0;
};

// Where the parts of a cache the builder made lie, for the edits that
// damage it.
struct CacheImage {
  // The offsets below count from the start of these bytes, older table included. They are set when
  // the cache is built and do not follow later edits.
  std::string bytes;
  size_t table = 0;    // the current table's header
  size_t entries = 0;  // its first entry
  size_t strings = 0;  // its string table

  // Overwrites bytes in place and never grows the image. T sets how many are written, so callers
  // name it: put<std::uint8_t>(28, 3) changes one byte, where a plain int would change four. On a
  // bad offset ASSERT_LE returns from here before anything is copied.
  template <typename T>
  void put(size_t offset, T value) {
    ASSERT_LE(offset + sizeof value, bytes.size());
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
};

// A cache as the machine's tool writes one: the current table alone, or
// after an older table of `old_entries` entries.
CacheImage build_cache(const std::vector<CacheRow>& rows, std::optional<std::uint32_t> old_entries = std::nullopt) {
  CacheImage image;
  if (old_entries) {
    // The older table is a 12-byte magic, whose closing NUL has to be added by hand, a 4-byte
    // count and 12 bytes an entry. The current table starts at the next multiple of 8: three
    // entries end at 12 + 4 + 36 = 52, so it starts at 56, while none end at 16 and need no
    // padding.
    image.bytes = std::string("ld.so-1.7.0") + '\0';
    image.bytes.append(reinterpret_cast<const char*>(&*old_entries), 4);
    image.bytes.append(std::size_t{*old_entries} * 12, '\0');
    image.bytes.resize((image.bytes.size() + 7) & ~size_t{7}, '\0');
  }
  image.table = image.bytes.size();
  // A 48-byte header, then 24 bytes an entry, then the strings. For six rows without an older
  // table the entries start at 48 and the strings at 48 + 144 = 192.
  image.entries = image.table + 48;
  image.strings = image.entries + rows.size() * 24;
  std::string strings;
  std::string entries;
  for (const CacheRow& row : rows) {
    // String positions count from the start of the current table, not from the file or the string
    // table. With six rows the first name is at 192 and, "libc.so.6" and its NUL taking 10 bytes,
    // its path at 202. An older table in front changes neither number.
    const auto name = static_cast<std::uint32_t>(image.strings - image.table + strings.size());
    strings += row.name + '\0';
    const auto path = static_cast<std::uint32_t>(image.strings - image.table + strings.size());
    strings += row.path + '\0';
    const std::uint32_t unused = 0;
    // The order of these appends is the entry's layout: flags at 0, name at 4, path at 8, an
    // unused word at 12 and hwcap at 16. The edits that damage a name or a path count on 4 and 8.
    // Integers are copied as this machine holds them, so the builder needs a little-endian host.
    entries.append(reinterpret_cast<const char*>(&row.flags), 4);
    entries.append(reinterpret_cast<const char*>(&name), 4);
    entries.append(reinterpret_cast<const char*>(&path), 4);
    entries.append(reinterpret_cast<const char*>(&unused), 4);
    entries.append(reinterpret_cast<const char*>(&row.hwcap), 8);
  }
  // Magic and version fill 20 bytes, which puts the entry count at 20, the string table's size at
  // 24 and the byte order at 28, the offsets the damage rows write to. The header is made after
  // the loop because the size of the strings is known only then.
  std::string header = "glibc-ld.so.cache1.1";
  const auto count = static_cast<std::uint32_t>(rows.size());
  const auto strings_size = static_cast<std::uint32_t>(strings.size());
  header.append(reinterpret_cast<const char*>(&count), 4);
  header.append(reinterpret_cast<const char*>(&strings_size), 4);
  header += '\x02';  // little-endian
  header.resize(48, '\0');
  image.bytes += header + entries + strings;
  return image;
}

// Three of the six rows survive reading: the plain libc.so.6 and both libz.so.1. The others fall
// to the subdirectory bit, the i386 flags and a nonzero hwcap. Expected messages name "6 entries"
// and "entry 5", so adding or moving a row changes them too.
const std::vector<CacheRow> kSoundRows = {
    {"libc.so.6", "/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v3/libc.so.6", kX86_64, kHwcapsSubdirectory | 1},
    {"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
    {"libc.so.6", "/usr/lib32/libc.so.6", kI386},
    {"libz.so.1", "/usr/local/lib/libz.so.1"},
    {"libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"},
    {"libtls.so.1", "/lib/tls/libtls.so.1", kX86_64, 0x8},
};

// The path is only a label here; the bytes come from memory. It has to match the one in the
// expected error text.
LoaderCache read_cache(const std::string& bytes) { return read_loader_cache(as_bytes(bytes), "/etc/test.cache"); }

TEST(LoaderCache, KeepsTheBaselineX86_64PathsInTheirOrder) {
  // No older table, an empty one, and one of three entries, whose end needs padding before the
  // current table. The answers must be the same for all of them.
  for (const std::optional<std::uint32_t> old_entries :
       {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(3)}) {
    SCOPED_TRACE(old_entries ? "after an older table of " + std::to_string(*old_entries) + " entries" : "alone");
    const LoaderCache cache = read_cache(build_cache(kSoundRows, old_entries).bytes);
    EXPECT_EQ(cache.paths_of("libc.so.6"), std::vector<std::string>{"/lib/x86_64-linux-gnu/libc.so.6"});
    // The order is the file's own: sorted by path, the /lib copy would come first.
    EXPECT_EQ(cache.paths_of("libz.so.1"),
              (std::vector<std::string>{"/usr/local/lib/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"}));
    // A name whose only row was dropped answers just like a name the cache never had, with an
    // empty list.
    EXPECT_TRUE(cache.paths_of("libtls.so.1").empty());
    EXPECT_TRUE(cache.paths_of("libnone.so").empty());
  }
}

// A cache an AArch64 machine's tool writes, read for each architecture:
// each loader takes only the entries of its own kind.
TEST(LoaderCache, EachArchitectureKeepsOnlyItsOwnEntries) {
  constexpr std::int32_t kAarch64 = 0x0a03;
  const std::string bytes = build_cache({{"libc.so.6", "/lib/aarch64-linux-gnu/libc.so.6", kAarch64},
                                         {"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
                                         {"libarm.so.1", "/usr/lib/aarch64-linux-gnu/libarm.so.1", kAarch64}})
                                .bytes;
  // The same bytes are read twice, so the architecture argument alone makes the difference.
  // Reading without that argument, as read_cache does, keeps the x86-64 entries.
  const LoaderCache x86_64 = read_loader_cache(as_bytes(bytes), "/c", Architecture::x86_64);
  EXPECT_EQ(x86_64.paths_of("libc.so.6"), std::vector<std::string>{"/lib/x86_64-linux-gnu/libc.so.6"});
  EXPECT_TRUE(x86_64.paths_of("libarm.so.1").empty());
  const LoaderCache aarch64 = read_loader_cache(as_bytes(bytes), "/c", Architecture::aarch64);
  EXPECT_EQ(aarch64.paths_of("libc.so.6"), std::vector<std::string>{"/lib/aarch64-linux-gnu/libc.so.6"});
  EXPECT_EQ(aarch64.paths_of("libarm.so.1"), std::vector<std::string>{"/usr/lib/aarch64-linux-gnu/libarm.so.1"});
}

TEST(LoaderCache, ADamagedCacheIsRefusedNamingTheFile) {
  struct Case {
    const char* damage;
    // A function rather than a fixed offset, because an older table shifts everything behind it.
    // It gets the finished image and may also shorten it.
    std::function<void(CacheImage&)> edit;
    const char* why;
    // Left out by rows that damage the current table alone. Zero is not the same as absent: it
    // writes an older table that has a header and no entries.
    std::optional<std::uint32_t> old_entries = std::nullopt;
  };
  // Each row breaks one rule and leaves those checked before it intact, so the message shows which
  // check fired. Cutting at entries + 30 leaves one whole entry and 6 bytes of the next, and
  // entries + 24 + 8 is the path field of entry 1, where the value 4 points into the header.
  const Case cases[] = {
      {"empty", [](CacheImage& c) { c.bytes.clear(); }, "it does not start as a loader cache"},
      {"another magic", [](CacheImage& c) { c.bytes[0] = 'G'; }, "it does not start as a loader cache"},
      {"another version", [](CacheImage& c) { c.bytes[19] = '2'; }, "its version is not 1.1"},
      {"header cut short", [](CacheImage& c) { c.bytes.resize(40); }, "its header is cut short"},
      {"big-endian", [](CacheImage& c) { c.put<std::uint8_t>(28, 3); }, "it is not for a little-endian machine"},
      {"entries past the end", [](CacheImage& c) { c.put<std::uint32_t>(20, 0x10000000); },
       "its 268435456 entries reach past its end"},
      {"entries cut short", [](CacheImage& c) { c.bytes.resize(c.entries + 30); }, "its 6 entries reach past its end"},
      {"string table past the end", [](CacheImage& c) { c.put<std::uint32_t>(24, 0xffffffff); },
       "its string table reaches past its end"},
      {"string table cut short", [](CacheImage& c) { c.bytes.pop_back(); }, "its string table reaches past its end"},
      {"name past the end", [](CacheImage& c) { c.put<std::uint32_t>(c.entries + 4, 0xfffffff0); },
       "entry 0 names a string at 4294967280, outside its string table"},
      {"path into the header", [](CacheImage& c) { c.put<std::uint32_t>(c.entries + 24 + 8, 4); },
       "entry 1 names a string at 4, outside its string table"},
      {"last string not ended", [](CacheImage& c) { c.bytes.back() = 'x'; },
       "entry 5 names a string not ended inside its string table"},
      {"older table cut short", [](CacheImage& c) { c.bytes.resize(13); }, "its older table's header is cut short", 0},
      {"older table past the end", [](CacheImage& c) { c.put<std::uint32_t>(12, 0x01000000); },
       "its older table's 16777216 entries leave no room for the current table", 2},
      {"older table alone",
       [](CacheImage& c) {
         // With two older entries the current table would start at 40. The cut there leaves the
         // older table sound, and the 8 bytes put behind it are not the current table's magic.
         c.bytes.resize(c.table);
         c.bytes += "12345678";
       },
       "it does not start as a loader cache", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Built anew for each row, so that one row's damage never reaches the next.
    CacheImage image = build_cache(kSoundRows, c.old_entries);
    c.edit(image);
    try {
      read_cache(image.bytes);
      // Reached only if the damaged cache was accepted. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "read";
    } catch (const PackError& error) {
      EXPECT_EQ(error.failure(), Failure::bad_input);
      EXPECT_EQ(std::string(error.what()),
                std::string("the loader cache \"/etc/test.cache\" cannot be read: ") + c.why);
    }
  }
}

// Every cut of a sound cache is refused: the string table ends it.
TEST(LoaderCache, EveryCutIsRefusedAndNothingIsReadPastIt) {
  // One older entry ends at 28 and is padded to 32, so the cuts fall in both headers, both entry
  // areas, the padding and the strings.
  const std::string sound = build_cache(kSoundRows, 1).bytes;
  for (size_t size = 0; size < sound.size(); ++size) {
    SCOPED_TRACE(size);
    // A copy of its own, so that a read past the cut is a read past the
    // allocation.
    const std::vector<char> cut(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(read_loader_cache({reinterpret_cast<const std::byte*>(cut.data()), cut.size()}, "/c"), PackError);
  }
}

TEST(LoaderCache, AMissingFileIsAnEmptyCacheAndThisMachinesIsRead) {
  TempDir scratch;
  EXPECT_TRUE(load_loader_cache(scratch / "none").libraries.empty());
  // The 20 bytes of magic and version without the rest of the 48-byte header. A file that exists
  // but is damaged must throw, unlike a missing one.
  write_file(scratch / "damaged", "glibc-ld.so.cache1.1");
  EXPECT_THROW(load_loader_cache(scratch / "damaged"), PackError);
  // The skip comes after the checks that need only the scratch directory, so those run on every
  // machine.
  if (!fs::exists("/etc/ld.so.cache")) GTEST_SKIP() << "this machine has no loader cache";
  const LoaderCache machine = load_loader_cache("/etc/ld.so.cache");
  // ASSERT, not EXPECT: the next line calls front(), which is undefined on an empty list.
  ASSERT_FALSE(machine.paths_of("libc.so.6").empty());
  EXPECT_EQ(fs::path(machine.paths_of("libc.so.6").front()).filename(), "libc.so.6");
  for (const auto& [name, paths] : machine.libraries) {
    for (const std::string& path : paths) EXPECT_EQ(path.find("glibc-hwcaps"), std::string::npos) << path;
  }
}

// ---------------------------------------------------------------------------
// Paths below a root.

TEST(RootPath, LinksAreFollowedBelowTheRoot) {
  TempDir root;
  // The only regular file in the tree. Each row that ends at a file ends here, whichever links it
  // went through.
  write_file(root / "usr/lib/real.so", "x");
  make_symlink("/usr/lib", root / "lib");                               // absolute: from the root again
  make_symlink("../../../../usr/lib/real.so", root / "usr/lib/up.so");  // climbs no higher than the root
  make_symlink("loop.so", root / "usr/lib/loop.so");
  make_symlink("/usr/lib/real.so/x", root / "usr/lib/through_file.so");
  // `inside` is the path reached as seen from the root, with no links left in it. It stays empty
  // when the walk ends nowhere.
  struct Case {
    const char* path;
    RootPathEnd end;
    const char* inside;
  };
  // For "/lib/up.so" the link lib leads to /usr/lib, then up.so climbs four levels from a
  // directory two deep, stays at the root and comes down to /usr/lib/real.so. A slash after a
  // file's name is accepted, but a further name below a file is missing.
  const Case cases[] = {
      {"/lib/real.so", RootPathEnd::file, "/usr/lib/real.so"},
      {"/lib/up.so", RootPathEnd::file, "/usr/lib/real.so"},
      {"/lib/../lib/./real.so", RootPathEnd::file, "/usr/lib/real.so"},
      {"/../../lib", RootPathEnd::directory, "/usr/lib"},
      {"/", RootPathEnd::directory, "/"},
      {"/lib/loop.so", RootPathEnd::too_many_links, ""},
      {"/lib/through_file.so", RootPathEnd::missing, ""},
      {"/lib/real.so/", RootPathEnd::file, "/usr/lib/real.so"},
      {"/lib/none.so", RootPathEnd::missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A loop or a missing file is reported through `end`, not thrown.
    const RootPath walked = walk_below_root(root.path(), c.path);
    EXPECT_EQ(walked.end, c.end);
    EXPECT_EQ(walked.inside, c.inside);
  }
}

// ---------------------------------------------------------------------------
// The search on a machine built below a directory.

void write_elf(const fs::path& path, const ElfSpec& spec) {
  const std::vector<std::byte> bytes = build_elf(spec).bytes;
  // Pointer and length are given together because an ELF file holds zero bytes, at which a C
  // string would end.
  write_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0755);
}

// A library: what it needs, and its soname (its file name unless `spec`
// gives one).
void write_library(const fs::path& path, std::vector<std::string> needed = {}, ElfSpec spec = {}) {
  // The soname is what a library is carried under, so a file named otherwise, such as
  // libc.so.6.real, must be given one. `needed` replaces whatever spec.needed held, so pass the
  // names in the second argument.
  if (spec.soname.empty()) spec.soname = path.filename().native();
  spec.needed = std::move(needed);
  write_elf(path, spec);
}

// The path the test programs name as their interpreter. Below a built root it leads to a
// stand-alone test file; in the last test it is this machine's own loader.
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// A machine below `root`: a program loader reached through an absolute
// link, a C library needing it, the unwinder, a library only the cache
// names, one in a directory of the machine's own (/opt/outside), two
// libraries needing each other, a name whose first file is for another
// processor, and a plugin and its library.
void build_machine(const fs::path& root) {
  const fs::path lib = root / "lib/x86_64-linux-gnu";
  const fs::path usr_lib = root / "usr/lib/x86_64-linux-gnu";
  write_elf(lib / "ld-linux-x86-64.so.2", {.entry = 0x1000, .soname = "ld-linux-x86-64.so.2"});
  // The link's target is absolute, so it has to be resolved from `root` again. Followed the
  // ordinary way it would leave the built machine for the loader of the host.
  make_symlink("/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", root / "lib64/ld-linux-x86-64.so.2");
  // File name and soname differ, so the expected lines show both: the library is carried as
  // libc.so.6 from the file libc.so.6.real behind the link.
  write_library(lib / "libc.so.6.real", {"ld-linux-x86-64.so.2"}, {.soname = "libc.so.6"});
  make_symlink("libc.so.6.real", lib / "libc.so.6");
  write_library(lib / "libgcc_s.so.1", {"libc.so.6"});
  // Three files answer to libz.so.1, and the path chosen tells which rule won: /opt/outside is
  // reached through an RPATH, /usr/lib is the one the cache names, and this one is left to a
  // search of the directories.
  write_library(lib / "libz.so.1", {"libc.so.6"});
  write_library(usr_lib / "libz.so.1", {"libc.so.6"});
  write_library(root / "opt/outside/libz.so.1", {"libc.so.6"});
  // Through the program's RPATH, which what it loads inherits; then a
  // RUNPATH from $ORIGIN, which leaves that RPATH behind.
  write_library(root / "opt/outside/libouter.so.1", {"libsibling.so.1"});
  write_library(root / "opt/outside/libsibling.so.1", {"libprivate.so.1", "libfriend.so.1"},
                {.runpath = "$ORIGIN/private"});
  // Lies right beside libsibling.so.1, which needs it, and must still not be found: that library's
  // own RUNPATH leads only to private/, and having one shuts out the program's RPATH.
  write_library(root / "opt/outside/libfriend.so.1");
  write_library(root / "opt/outside/private/libprivate.so.1");
  // Needs a library that the program's tree holds, so carrying this one must not bring a
  // libtree.so.1 from the machine.
  write_library(root / "opt/cached/libcached.so.1", {"libtree.so.1"});
  write_library(usr_lib / "libcyca.so.1", {"libcycb.so.1"});
  write_library(usr_lib / "libcycb.so.1", {"libcyca.so.1"});
  // This directory is searched before the one under /usr/lib, so the file for the wrong processor
  // is met first and has to be skipped without ending the search.
  write_library(lib / "libforeign.so.1", {}, {.machine = EM_AARCH64});
  write_library(usr_lib / "libforeign.so.1");
  write_library(usr_lib / "libplugin.so.1", {"libplugdep.so.1", "libc.so.6"});
  write_library(usr_lib / "libplugdep.so.1");
  write_library(root / "opt/plugins/libother.so.2", {"libz.so.1"});
  make_symlink("libother.so.2", root / "opt/plugins/libother.so");
  // Names only three libraries. The others in the two system directories, such as libcyca.so.1 and
  // libplugin.so.1, can be found only by searching those directories.
  write_file(root / "etc/ld.so.cache", build_cache({{"libcached.so.1", "/opt/cached/libcached.so.1"},
                                                    {"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
                                                    {"libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"}})
                                           .bytes);
}

// A tree of one program needing `needed`, with RPATH `rpath`, and
// lib/libtree.so.1, which needs nothing.
void build_tree(const fs::path& app, std::vector<std::string> needed, const std::string& rpath = "$ORIGIN/../lib") {
  // $ORIGIN is the program's directory, bin, so the default RPATH leads to the tree's lib. A row
  // that gives another RPATH replaces it altogether.
  write_elf(app / "bin/app",
            {.interpreter = kLoader, .needed = std::move(needed), .rpath = rpath, .flags_1 = DF_1_PIE});
  write_library(app / "lib/libtree.so.1");
}

std::string_view reason_name(CarryReason reason) {
  // There is no default case, so a compiler that checks switches can point out a new reason
  // without a name. A value outside the enumeration gives an empty name.
  switch (reason) {
    case CarryReason::needed:
      return "needed";
    case CarryReason::program_loader:
      return "loader";
    case CarryReason::c_library:
      return "c library";
    case CarryReason::carry_option:
      return "carry";
  }
  return {};
}

// "name -> /file inside the root (why) by who", sorted.
std::set<std::string> carried_lines(const MachineLibraries& found, const fs::path& root) {
  // A set takes the order of the search out of the comparison and merges equal lines. A file
  // outside `root` would show as a path starting with "/..", since only the root's part is taken
  // off.
  std::set<std::string> lines;
  for (const CarriedLibrary& library : found.carried) {
    lines.insert(library.name + " -> /" + library.file.lexically_relative(root).native() + " (" +
                 std::string(reason_name(library.reason)) + ") by " + library.needed_by);
  }
  return lines;
}

std::set<std::string> unfound_lines(const MachineLibraries& found) {
  std::set<std::string> lines;
  // The whole message is compared, so the wording of describe() is part of what the rows expect.
  for (const UnfoundLibrary& unfound : found.unfound) lines.insert(describe(unfound));
  return lines;
}

TEST(MachineLibraries, EachRuleOfTheLoaderOnAMachineBuiltBelowARoot) {
  const std::string lib = "/lib/x86_64-linux-gnu/";
  const std::string usr_lib = "/usr/lib/x86_64-linux-gnu/";
  // Every row expects the loader's line, since each program names it as its interpreter. The two
  // lines below fit only where bin/app itself needs the C library; elsewhere the line names
  // another file after "by" and is written out in the row.
  const std::string loader = "ld-linux-x86-64.so.2 -> " + lib + "ld-linux-x86-64.so.2 (loader) by bin/app";
  const std::string c_library = "libc.so.6 -> " + lib + "libc.so.6.real (needed) by bin/app";
  const std::string unwinder = "libgcc_s.so.1 -> " + lib + "libgcc_s.so.1 (c library) by " + lib + "libc.so.6.real";
  struct Case {
    const char* rule;
    std::vector<std::string> needed;
    // For "$ORIGIN/../lib:/opt/none:/opt/outside" the tree's lib has no libz.so.1 and /opt/none
    // does not exist, so the copy in /opt/outside wins over the one in the cache. libcached.so.1
    // is in none of the three, and the cache answers.
    std::string rpath;
    // A bare name is searched for, while an absolute path is taken as it stands below the root and
    // carried under the file's soname. A name the tree already holds, like libtree.so.1, gives
    // neither a carried nor an unfound line.
    std::vector<std::string> carry;
    // The complete result, not a part of it: one library too many fails the row just as a missing
    // one does.
    std::set<std::string> carried;
    std::set<std::string> unfound;
  };
  const Case cases[] = {
      {"the C library brings its loader by name and the unwinder; the loader is carried once",
       {"libc.so.6", "libtree.so.1"},
       "$ORIGIN/../lib",
       {},
       {loader, c_library, unwinder},
       {}},
      {"no C library, no unwinder; a cycle ends",
       {"libcyca.so.1"},
       "$ORIGIN/../lib",
       {},
       {loader, "libcyca.so.1 -> " + usr_lib + "libcyca.so.1 (needed) by bin/app",
        "libcycb.so.1 -> " + usr_lib + "libcycb.so.1 (needed) by " + usr_lib + "libcyca.so.1"},
       {}},
      {"the cache before the directories",
       {"libz.so.1"},
       "$ORIGIN/../lib",
       {},
       {loader, "libz.so.1 -> " + usr_lib + "libz.so.1 (needed) by bin/app",
        "libc.so.6 -> " + lib + "libc.so.6.real (needed) by " + usr_lib + "libz.so.1",
        "libgcc_s.so.1 -> " + lib + "libgcc_s.so.1 (c library) by " + lib + "libc.so.6.real"},
       {}},
      {"an RPATH leading out of the tree before the cache; a name the tree answers is not carried",
       {"libz.so.1", "libcached.so.1"},
       "$ORIGIN/../lib:/opt/none:/opt/outside",
       {},
       {loader, "libz.so.1 -> /opt/outside/libz.so.1 (needed) by bin/app",
        "libcached.so.1 -> /opt/cached/libcached.so.1 (needed) by bin/app",
        "libc.so.6 -> " + lib + "libc.so.6.real (needed) by /opt/outside/libz.so.1",
        "libgcc_s.so.1 -> " + lib + "libgcc_s.so.1 (c library) by " + lib + "libc.so.6.real"},
       {}},
      {"the program's RPATH is inherited, not by a library with a RUNPATH, which is taken from its $ORIGIN",
       {"libouter.so.1"},
       "/opt/outside",
       {},
       {loader, "libouter.so.1 -> /opt/outside/libouter.so.1 (needed) by bin/app",
        "libsibling.so.1 -> /opt/outside/libsibling.so.1 (needed) by /opt/outside/libouter.so.1",
        "libprivate.so.1 -> /opt/outside/private/libprivate.so.1 (needed) by /opt/outside/libsibling.so.1"},
       {"\"libfriend.so.1\" for \"/opt/outside/libsibling.so.1\": not found in this machine's library search"}},
      {"a file for another processor is passed over",
       {"libforeign.so.1"},
       "$ORIGIN/../lib",
       {},
       {loader, "libforeign.so.1 -> " + usr_lib + "libforeign.so.1 (needed) by bin/app"},
       {}},
      {"what is found nowhere is named with who needs it",
       {"libnowhere.so.3", "/opt/abs/libpath.so"},
       "$ORIGIN/../lib",
       {},
       {loader},
       {"\"libnowhere.so.3\" for \"bin/app\": not found in this machine's library search",
        "\"/opt/abs/libpath.so\" for \"bin/app\": a path, which the loader opens as it stands rather than searching "
        "for it"}},
      {"--carry by name and by path, each with its closure",
       {},
       "$ORIGIN/../lib",
       {"libplugin.so.1", "/opt/plugins/libother.so", "/opt/plugins/none.so", "libtree.so.1", "plugins/libother.so"},
       {loader, "libplugin.so.1 -> " + usr_lib + "libplugin.so.1 (carry) by --carry",
        "libother.so.2 -> /opt/plugins/libother.so.2 (carry) by --carry",
        "libplugdep.so.1 -> " + usr_lib + "libplugdep.so.1 (needed) by " + usr_lib + "libplugin.so.1",
        "libc.so.6 -> " + lib + "libc.so.6.real (needed) by " + usr_lib + "libplugin.so.1",
        "libz.so.1 -> " + usr_lib + "libz.so.1 (needed) by /opt/plugins/libother.so.2",
        "libgcc_s.so.1 -> " + lib + "libgcc_s.so.1 (c library) by " + lib + "libc.so.6.real"},
       {"\"/opt/plugins/none.so\" for --carry: not a file on this machine",
        "\"plugins/libother.so\" for --carry: a relative path: the machine's paths are given from its root"}},
  };
  TempDir scratch;
  const fs::path root = scratch / "machine";
  // Built once, as resolving only reads it. The tree is made anew for each row because its program
  // differs.
  build_machine(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir app;
    build_tree(app.path(), c.needed, c.rpath);
    const MachineLibraries found =
        resolve_machine_libraries(gather_directory(app.path(), "bin/app"), {.root = root, .carry = c.carry});
    EXPECT_EQ(carried_lines(found, root), c.carried);
    EXPECT_EQ(unfound_lines(found), c.unfound);
  }
}

TEST(MachineLibraries, ATreeHoldingTheUnwinderOrTheLoaderDoesNotTakeThemFromTheMachine) {
  TempDir scratch;
  const fs::path root = scratch / "machine";
  build_machine(root);
  build_tree(scratch / "app", {"libc.so.6", "libgcc_s.so.1"});
  write_library(scratch / "app/lib/libgcc_s.so.1", {"libc.so.6"});
  // Put in the tree's lib, not at the interpreter's path: its name alone must keep the machine's
  // loader from being carried.
  write_elf(scratch / "app/lib/ld-linux-x86-64.so.2", {.entry = 0x1000, .soname = "ld-linux-x86-64.so.2"});
  const MachineLibraries found =
      resolve_machine_libraries(gather_directory(scratch / "app", "bin/app"), {.root = root});
  // The C library still comes from the machine. What it would bring along, its loader and the
  // unwinder, is answered by the tree and so adds no line.
  EXPECT_EQ(carried_lines(found, root),
            std::set<std::string>{"libc.so.6 -> /lib/x86_64-linux-gnu/libc.so.6.real (needed) by bin/app"});
  EXPECT_TRUE(found.unfound.empty());
}

TEST(MachineLibraries, AMissingProgramLoaderOrADamagedCacheIsSaid) {
  TempDir scratch;
  const fs::path root = scratch / "machine";
  build_machine(root);
  // Removes the file but leaves the link in lib64, which now leads nowhere. The message must name
  // the path the program asks for, not the link's target.
  fs::remove(root / "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2");
  // The program needs no library, so the loader is the only thing that can be reported as not
  // found.
  build_tree(scratch / "app", {});
  const TreeFacts tree = gather_directory(scratch / "app", "bin/app");
  EXPECT_EQ(unfound_lines(resolve_machine_libraries(tree, {.root = root})),
            std::set<std::string>{
                "\"/lib64/ld-linux-x86-64.so.2\" for \"bin/app\": the program loader is not on this machine"});

  // 60 bytes are the 48-byte header and half of the 24-byte entry. The cache is refused even
  // though the program needs nothing from it.
  write_file(root / "etc/ld.so.cache",
             build_cache({{"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"}}).bytes.substr(0, 60));
  try {
    resolve_machine_libraries(tree, {.root = root});
    ADD_FAILURE() << "resolved";
  } catch (const PackError& error) {
    // The error names the file where it really lies, with the root in front, rather than as
    // /etc/ld.so.cache.
    EXPECT_NE(std::string(error.what()).find(quote_name((root / "etc/ld.so.cache").native())), std::string::npos)
        << error.what();
  }
}

// ---------------------------------------------------------------------------
// Programs the compiler made, on this machine.

const fs::path kFixtures = NEEDS_FIXTURES_DIR;

void copy_fixture(const std::string& fixture, const fs::path& to) {
  // copy_file does not create directories, and it throws if the target exists, so each case needs
  // a fresh tree.
  fs::create_directories(to.parent_path());
  fs::copy_file(kFixtures / fixture, to);
}

TEST(MachineLibraries, TheClosureOfRealProgramsOnThisMachine) {
  struct Case {
    const char* program;
    // Names only, since the directories differ from one machine to another.
    std::set<std::string> names;  // besides the loader, the C library and the unwinder
  };
  const Case cases[] = {
      {"app_rpath", {}},
      {"app_cxx_libz", {"libstdc++.so.6", "libm.so.6", "libz.so.1"}},
  };
  const std::string loader_name = fs::path(kLoader).filename();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir app;
    copy_fixture(c.program, app / "bin/app");
    // Both libraries go into every tree, whether or not the program needs them, so neither may
    // turn up among the carried ones.
    copy_fixture("lib/libtv.so.1", app / "lib/libtv.so.1");
    copy_fixture("lib/libtvinner.so", app / "lib/libtvinner.so");
    // Without options the search runs on the real machine: its cache, its directories and its
    // links.
    const MachineLibraries found = resolve_machine_libraries(gather_directory(app.path(), "bin/app"));
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(found.unfound.empty()) << describe(found.unfound.front());
    std::set<std::string> names;
    for (const CarriedLibrary& library : found.carried) {
      names.insert(library.name);
      EXPECT_TRUE(library.file.is_absolute()) << library.file;
      // symlink_status does not follow links, so `file` must be the library's real file and not a
      // link to it.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(library.file))) << library.file;
      EXPECT_EQ(library.name.find("libtv"), std::string::npos) << "carried from the tree: " << library.name;
      if (library.name == loader_name) {
        // The name comes from the interpreter's path, but the file must be the one at the end of
        // its links.
        EXPECT_EQ(library.file, fs::canonical(kLoader));
      }
    }
    std::set<std::string> expected = c.names;
    // The unwinder is expected even for app_rpath, because the C library brings it without any
    // file asking for it by name.
    expected.insert({"libc.so.6", "libgcc_s.so.1", loader_name});
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace torvel::pack
