// Extraction into the run's directory: what ends up on disk for each kind
// of record and flag, modes under the umask, content written in chunks of
// 32,768 bytes, the order of the access and mkdir calls and the directory
// registry behind them, failing C library calls while a file is written,
// and paths at the 4095-character limit.
#include "launcher/extract.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/block_reader.h"
#include "launcher/child.h"
#include "launcher/run_directory.h"
#include "lowlevel/bounded_string.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/entry_stream.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/syscall_seams.h"

namespace fs = std::filesystem;
namespace seams = torvel_test::seams;

namespace {

using torvel_test::block_of;
using torvel_test::Outcome;
using torvel_test::EntryStream;
using torvel_test::list_tree;
using torvel_test::read_file;
using torvel_test::run_in_child;
using torvel_test::sample_content;
using torvel_test::TempDir;
using Lines = std::vector<std::string>;

// Each test builds a block of entries in memory, lets a child process unpack it, and compares what
// the child printed, how it ended and what is left on disk. The child is needed because the code
// under test keeps global state and ends the process on fatal errors. What the parent cannot see
// from outside, the program path and the recorded calls, travels back in a report file. Tables
// cover layouts, modes, chunks, directory calls and injected faults, while single tests cover the
// registry's capacity and the path limits.
constexpr char kDecodeFailure[] = "Error, couldn't decode attached data.\n";

// What a child reports about its extraction, written when it returns and
// when it exits: the program path and the calls seen while extracting.
std::string report_path;
// Set in the child together with report_path before write_report is registered, since an atexit
// handler takes no arguments.
std::string report_root;
// Writes the whole file anew, so running it once directly and again at exit gives the same report,
// not a doubled one.
void write_report() {
  std::string program = child_program_path;
  // Strips the root and exactly one slash. For an entry named "/lead" the path is the root, then
  // "//lead", and "/lead" remains. A path outside the root, or an empty one, is reported
  // unchanged.
  if (program.compare(0, report_root.size() + 1, report_root + "/") == 0) {
    program = program.substr(report_root.size() + 1);
  }
  std::string text = "program " + program + "\n";
  for (const std::string& call : seams::recorded_calls()) text += call + "\n";
  torvel_test::write_file(report_path, text);
}

struct Extraction {
  Outcome run;
  std::string target;    // target_dir of the run
  Lines tree;            // everything below it
  std::string program;   // child_program_path, relative to target
  Lines calls;           // seam calls made by xextract_entries
};

// Lines of the report that start with one of the prefixes.
Lines calls_starting(const Lines& calls, std::initializer_list<const char*> prefixes) {
  Lines chosen;
  for (const std::string& call : calls) {
    for (const char* prefix : prefixes) {
      // Adds the call once for each prefix it matches, so a prefix must not itself begin with
      // another one in the list.
      if (call.rfind(prefix, 0) == 0) chosen.push_back(call);
    }
  }
  return chosen;
}

// Extracts block in a child process: target_dir made as the run sequence
// makes it, then xextract_entries with the seams recording. prepare runs in
// the child just before extraction, to arm faults.
class ExtractTest : public testing::Test {
 protected:
  Extraction extract(const std::string& block, mode_t mask = 022,
                     const std::function<void()>& prepare = [] {}) {
    return extract_into(dir_ / "run", block, mask, prepare);
  }

  // The child sets up globals in the order the launcher code needs and extracts; the parent then
  // reads the tree and the report. Umask, faults and registry entries are set in the child, so one
  // extraction does not affect the next.
  Extraction extract_into(const std::string& target, const std::string& block, mode_t mask = 022,
                          const std::function<void()>& prepare = [] {}) {
    Extraction result;
    result.target = target;
    const std::string report = dir_ / "report";
    result.run = run_in_child([&] {
      umask(mask);
      report_path = report;
      report_root = target;
      // xcreate_run_directory works from target_dir, so the path has to be in place first. Failed
      // setup aborts, and the resulting signal cannot be mistaken for the launcher's own exit code
      // 2.
      if (!str_copy_bounded(target_dir, target.c_str(), sizeof target_dir)) abort();
      if (!xcreate_run_directory()) abort();
      torvel_test::open_block(block);
      // Runs after the run directory has been made, so a fault armed here strikes the extraction
      // and not the setup.
      prepare();
      // On a fatal error xextract_entries ends the process and does not come back. The handler
      // still delivers the program path and the calls made up to that point.
      atexit(write_report);
      seams::start_recording(target);
      if (!xextract_entries()) abort();
      // Recording stops before the decoder is released and the report written, which keeps their
      // calls out of the list.
      seams::stop_recording();
      release_decoder();
      write_report();
    });
    // A failed run removes its directory; the tree then stays empty, which is what the failure
    // rows expect.
    if (fs::exists(target)) result.tree = list_tree(target);
    // There is no report if the child died before the handler was registered or was ended by a
    // signal. Program and calls then stay empty.
    if (fs::exists(report)) {
      std::string text = read_file(report);
      size_t start = 0;
      // Takes the text between newlines. write_report ends each line with one, so nothing is left
      // over after the last.
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.rfind("program ", 0) == 0) {
          result.program = line.substr(8);
        } else {
          result.calls.push_back(line);
        }
      }
    }
    return result;
  }

  TempDir dir_;
};

// --- What ends up on disk ----------------------------------------------------

struct LayoutCase {
  const char* label;
  EntryStream stream;
  // One line per item, sorted by path: kind, path, octal mode and, for files, the size. "f prog
  // 0745 10" is a file of ten bytes; links show their target after an arrow.
  Lines tree;
  // The first entry's path, whatever its kind. It is set before later entries are handled, so rows
  // that fail further on still expect it.
  std::string program;
  int exit_code = 0;
  std::string out = "";
  std::string err = "";  // "{run}" stands for target_dir
};

void PrintTo(const LayoutCase& row, std::ostream* os) { *os << row.label; }

class ExtractLayoutTest : public ExtractTest, public testing::WithParamInterface<LayoutCase> {};

std::string with_run(std::string text, const std::string& run) {
  // Searches from the start after each replacement, so the run's path must not itself contain
  // "{run}", or the loop would not end.
  for (size_t at; (at = text.find("{run}")) != std::string::npos;) text.replace(at, 5, run);
  return text;
}

TEST_P(ExtractLayoutTest, WritesTheEntries) {
  const LayoutCase& row = GetParam();
  Extraction result = extract(block_of(row.stream));
  EXPECT_EQ(result.run.exit_code(), row.exit_code);
  // Some failures are reported on standard output and others, those ending in a system error text,
  // on standard error. Both streams are compared, so a message that changes stream fails the row.
  EXPECT_EQ(result.run.out, with_run(row.out, result.target));
  EXPECT_EQ(result.run.err, with_run(row.err, result.target));
  EXPECT_EQ(result.tree, row.tree);
  EXPECT_EQ(result.program, row.program);
  if (row.exit_code != 0) {
    EXPECT_FALSE(fs::exists(result.target)) << "the run directory is left";
    EXPECT_FALSE(fs::exists(result.target + ".lock")) << "the lock file is left";
  }
}

// Ends right after the slash, so each row adds the entry's name and the rest of the message.
const std::string kOpenFailure = "Error, failed to open '{run}/";

// Two bits of the flags decide the kind. Bit 1 makes a link and wins over bit 0, so 3, 0xfe and
// 0xff are links; with bit 1 clear, bit 0 makes an executable, as in 0x05 and 0xfd, and 0xfc is a
// plain file. Other bits change nothing. A second file entry of the same name truncates the first
// but keeps its mode, here 0745 with one byte left of twelve. A link replaces an earlier file but
// not a directory.
INSTANTIATE_TEST_SUITE_P(Rows, ExtractLayoutTest, testing::Values(
    LayoutCase{"TerminatorOnly", EntryStream().end(), {}, ""},
    LayoutCase{"ExecutableProgram", EntryStream().file("prog", "#!/bin/sh\n", 1).end(),
               {"f prog 0745 10"}, "prog"},
    LayoutCase{"PlainFile", EntryStream().file("data", "abc").end(), {"f data 0644 3"}, "data"},
    LayoutCase{"EmptyExecutable", EntryStream().file("e", "", 1).file("f", "x").end(),
               {"f e 0745 0", "f f 0644 1"}, "e"},
    LayoutCase{"NestedDirectories", EntryStream().file("a/b/c", "x").file("a/d", "y").end(),
               {"d a 0700", "d a/b 0700", "f a/b/c 0644 1", "f a/d 0644 1"}, "a/b/c"},
    LayoutCase{"LeadingSlashOnlyDoublesSeparator", EntryStream().file("/lead", "x").end(),
               {"f lead 0644 1"}, "/lead"},
    LayoutCase{"LinksStoredVerbatim",
               EntryStream().link("rel", "../x").link("abs", "/nowhere/at/all").link("d/dot", ".")
                   .end(),
               {"l abs -> /nowhere/at/all", "d d 0700", "l d/dot -> .", "l rel -> ../x"}, "rel"},
    LayoutCase{"FirstEntryIsALink", EntryStream().link("run-me", "bin/prog").file("bin/prog", "x", 1)
                                        .end(),
               {"d bin 0700", "f bin/prog 0745 1", "l run-me -> bin/prog"}, "run-me"},
    LayoutCase{"LinkReplacesEarlierFile", EntryStream().file("x", "data").link("x", "y").end(),
               {"l x -> y"}, "x"},
    LayoutCase{"RewrittenFileKeepsItsMode",
               EntryStream().file("x", "long content", 1).file("x", "s", 0).end(), {"f x 0745 1"},
               "x"},
    LayoutCase{"Flags3IsALink", EntryStream().link("l", "t", 3).file("f", "x").end(),
               {"f f 0644 1", "l l -> t"}, "l"},
    LayoutCase{"Flags0xFEIsALink", EntryStream().link("l", "t", 0xfe).file("f", "x").end(),
               {"f f 0644 1", "l l -> t"}, "l"},
    LayoutCase{"Flags0xFFIsALink", EntryStream().link("l", "t", 0xff).file("f", "x").end(),
               {"f f 0644 1", "l l -> t"}, "l"},
    LayoutCase{"Flags0x05IsAnExecutable", EntryStream().file("f", "x", 0x05).end(),
               {"f f 0745 1"}, "f"},
    LayoutCase{"Flags0xFDIsAnExecutable", EntryStream().file("f", "x", 0xfd).end(),
               {"f f 0745 1"}, "f"},
    LayoutCase{"Flags0xFCIsAPlainFile", EntryStream().file("f", "x", 0xfc).end(),
               {"f f 0644 1"}, "f"},
    LayoutCase{"NothingAfterTerminatorIsWritten",
               EntryStream().file("a", "x").end().file("b", "never"), {"f a 0644 1"}, "a"},
    // A failure removes what the run wrote, lock file and all: nothing ran
    // from it, and nobody else can use it.
    LayoutCase{"EmptyLinkTarget", EntryStream().file("a", "x").link("l", "").file("b", "x").end(),
               {}, "a", 2, "", kOpenFailure + "l' for writing: No such file or directory\n"},
    LayoutCase{"NameEndingInSlash", EntryStream().file("dir/", "x").end(), {},
               "dir/", 2, "", kOpenFailure + "dir/' for writing: Is a directory\n"},
    // Never through an entry unpacked before: below a file, or below a link
    // to a directory outside the run directory (here, the test's own).
    LayoutCase{"FileWhereDirectoryNeeded", EntryStream().file("a", "x").file("a/b", "y").end(),
               {}, "a", 2, "Error, entry '{run}/a/b' lies below a link or file unpacked before it.\n"},
    LayoutCase{"EntryBelowAnEarlierLink", EntryStream().link("l", ".").file("l/x", "y").end(),
               {}, "l", 2, "Error, entry '{run}/l/x' lies below a link or file unpacked before it.\n"},
    LayoutCase{"LinkBelowAnEarlierLink", EntryStream().link("l", "/tmp").link("l/x", "y").end(),
               {}, "l", 2, "Error, entry '{run}/l/x' lies below a link or file unpacked before it.\n"},
    LayoutCase{"FileOverAnEarlierLink", EntryStream().link("l", "made").file("l", "y").end(),
               {}, "l", 2, "Error, entry '{run}/l' names a link unpacked before it.\n"},
    LayoutCase{"LinkOverDirectory", EntryStream().file("d/f", "x").link("d", "t").end(),
               {}, "d/f", 2, "", kOpenFailure + "d' for writing: File exists\n"},
    LayoutCase{"DecodeFailureLeavesNothing",
               EntryStream().file("a", "x").file("b/c", "y", 1)
                   .raw(std::string("d\0\0", 3) + torvel_test::u64_le(10) + "cut"),
               {}, "a", 2, kDecodeFailure}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

// --- Permissions under the umask -----------------------------------------------

struct UmaskCase {
  mode_t umask;
  const char* executable;  // owner execute; others' when group-readable
  const char* plain;
  const char* directory;
};

class ExtractUmaskTest : public ExtractTest, public testing::WithParamInterface<UmaskCase> {};

// Puts one executable and one plain file below a common directory, so a single extraction shows
// all three modes under the same umask.
TEST_P(ExtractUmaskTest, ModesFollowTheUmask) {
  const UmaskCase& row = GetParam();
  Extraction result = extract(block_of(EntryStream().file("d/exe", "x", 1).file("d/plain", "x").end()),
                              row.umask);
  ASSERT_TRUE(result.run.returned()) << result.run.err;
  EXPECT_EQ(result.run.err, "");
  EXPECT_EQ(result.tree, (Lines{std::string("d d ") + row.directory,
                                std::string("f d/exe ") + row.executable + " 1",
                                std::string("f d/plain ") + row.plain + " 1"}));
  // The run directory stays closed to group and others even with umask 000, which would let a
  // default mode through.
  EXPECT_EQ(fs::status(result.target).permissions(), fs::perms::owner_all) << "the run's own directory";
}

// Files start as 0666 less the umask. An executable gains owner execute, and execute for others if
// the group can read. Umask 027 gives 0640 and then 0741, although others cannot read the file;
// umask 062 gives 0604 and then 0704, because the group cannot. Directories are 0700 in all rows.
INSTANTIATE_TEST_SUITE_P(Rows, ExtractUmaskTest, testing::Values(
    UmaskCase{022, "0745", "0644", "0700"},   // rwxr--r-x
    UmaskCase{077, "0700", "0600", "0700"},   // rwx------
    UmaskCase{002, "0765", "0664", "0700"},   // rwxrw-r-x
    UmaskCase{000, "0767", "0666", "0700"},
    UmaskCase{027, "0741", "0640", "0700"},
    UmaskCase{062, "0704", "0604", "0700"},   // others may read, group not: no o+x
    UmaskCase{024, "0743", "0642", "0700"}),
    [](const testing::TestParamInfo<UmaskCase>& info) {
      // "Umask" and three octal digits take nine bytes with the terminator. Test names allow
      // letters, digits and underscores.
      char name[16];
      snprintf(name, sizeof name, "Umask%03o", info.param.umask);
      return std::string(name);
    });

// --- Content in chunks of 32768 ---------------------------------------------------

struct ChunkCase {
  size_t size;
  Lines writes;
};

class ExtractChunkTest : public ExtractTest, public testing::WithParamInterface<ChunkCase> {};

TEST_P(ExtractChunkTest, WritesContentInChunks) {
  const ChunkCase& row = GetParam();
  const std::string content = sample_content(row.size, 5);
  // The entry is executable because plain files would not need the fchmod that the last check
  // looks for.
  Extraction result = extract(block_of(EntryStream().file("f", content, 1).end()));
  ASSERT_TRUE(result.run.returned()) << result.run.err;
  EXPECT_EQ(calls_starting(result.calls, {"write"}), row.writes);
  // Compares with == inside EXPECT_TRUE, so a mismatch does not print tens of kilobytes of
  // content.
  EXPECT_TRUE(read_file(result.target + "/f") == content);
  // The execute bits go on while the file is still open.
  EXPECT_EQ(calls_starting(result.calls, {"fstat", "fchmod", "close"}),
            (Lines{"fstat", "fchmod 0745", "close"}));
}

// The sizes sit on both sides of one full chunk. 65541 is twice 32768 plus 5, hence three writes.
// An empty file makes no write call at all but is still given its mode and closed.
INSTANTIATE_TEST_SUITE_P(Rows, ExtractChunkTest, testing::Values(
    ChunkCase{0, {}},
    ChunkCase{1, {"write 1"}},
    ChunkCase{32767, {"write 32767"}},
    ChunkCase{32768, {"write 32768"}},
    ChunkCase{32769, {"write 32768", "write 1"}},
    ChunkCase{65541, {"write 32768", "write 32768", "write 5"}}),
    [](const testing::TestParamInfo<ChunkCase>& info) {
      return "Size" + std::to_string(info.param.size);
    });

// --- Directory creation and the registry -------------------------------------------

struct DirectoryCallsCase {
  const char* label;
  EntryStream stream;
  Lines calls;  // access and mkdir, relative to target_dir
};

void PrintTo(const DirectoryCallsCase& row, std::ostream* os) { *os << row.label; }

class ExtractDirectoryCallsTest : public ExtractTest,
                                  public testing::WithParamInterface<DirectoryCallsCase> {};

// Compares the exact sequence, not just the set of calls, so an extra question to the file system
// or a different order fails.
TEST_P(ExtractDirectoryCallsTest, AsksTheFileSystemOnlyOncePerDirectory) {
  Extraction result = extract(block_of(GetParam().stream));
  ASSERT_TRUE(result.run.returned()) << result.run.err;
  EXPECT_EQ(calls_starting(result.calls, {"access", "mkdir"}), GetParam().calls);
}

// For "a/b/c" the parent "a/b" is tried first. mkdir fails because "a" is missing, so "a" is made
// and "a/b" tried again. Both are then registered, and "a/b/d", "a/e" and the link cause no
// further calls. In the last row "a//y" asks for "a/", whose bytes differ from the registered "a",
// so access is called once more and finds the directory.
INSTANTIATE_TEST_SUITE_P(Rows, ExtractDirectoryCallsTest, testing::Values(
    // target_dir itself is registered when the run makes it.
    DirectoryCallsCase{"TopLevelEntries", EntryStream().file("a", "x").link("b", "a").end(), {}},
    DirectoryCallsCase{"InnermostFirstThenBackInwards",
                       EntryStream().file("a/b/c", "x").file("a/b/d", "x").file("a/e", "x")
                           .link("a/b/l", "c").file("f", "x").end(),
                       {"access a/b fails", "mkdir a/b fails", "access a fails", "mkdir a ok",
                        "access a/b fails", "mkdir a/b ok"}},
    DirectoryCallsCase{"DeepMissingPath", EntryStream().file("p/q/r/f", "x").end(),
                       {"access p/q/r fails", "mkdir p/q/r fails", "access p/q fails",
                        "mkdir p/q fails", "access p fails", "mkdir p ok", "access p/q fails",
                        "mkdir p/q ok", "access p/q/r fails", "mkdir p/q/r ok"}},
    DirectoryCallsCase{"LinkMakesItsParent", EntryStream().link("l/x", "t").link("l/y", "t").end(),
                       {"access l fails", "mkdir l ok"}},
    // Paths are registered byte for byte: "a//b" names a but is a new key.
    DirectoryCallsCase{"NoNormalisation", EntryStream().file("a/x", "x").file("a//y", "x").end(),
                       {"access a fails", "mkdir a ok", "access a/ ok"}}),
    [](const testing::TestParamInfo<DirectoryCallsCase>& info) { return info.param.label; });

// The registry compares bytes, so distinct spellings of one directory
// ("run/a", "run/a/", "run/a//", ...) fill it without making 1024 of them.
TEST_F(ExtractTest, RegistryHolds1024DirectoriesThenStopsRecording) {
  const std::string target = dir_ / "run";
  const std::string report = dir_ / "report";
  const std::string block =
      block_of(EntryStream().file("extra/f", "").file("extra/g", "").file("a/g", "").end());
  Outcome run = run_in_child([&] {
    if (!str_copy_bounded(target_dir, target.c_str(), sizeof target_dir)) abort();
    if (!xcreate_run_directory()) abort();
    // Each round adds one slash and thereby a new key, so the count grows until the registry is
    // full. The first round makes the directory "a"; later spellings find it there.
    for (std::string spelling = target + "/a"; created_dirs_count < kCreatedDirsCapacity;
         spelling += "/") {
      if (!make_dir_once(spelling.c_str())) abort();
    }
    torvel_test::open_block(block);
    seams::start_recording(target);
    if (!xextract_entries()) abort();
    seams::stop_recording();
    std::string text = "count " + std::to_string(created_dirs_count) + "\nlast " +
                       created_dirs[kCreatedDirsCapacity - 1] + "\n";
    // Write, fstat and similar calls are left out, since the report is about when the file system
    // is asked for directories.
    for (const std::string& call : calls_starting(seams::recorded_calls(), {"access", "mkdir"})) {
      text += call + "\n";
    }
    torvel_test::write_file(report, text);
  });
  ASSERT_TRUE(run.returned()) << run.err;
  const std::string text = read_file(report);
  // The last slot has index 1023. Two entries precede the loop, so the spelling without a trailing
  // slash has index 2, and the last one carries 1023 - 2 = 1021 slashes.
  const std::string last = target + "/a" + std::string(kCreatedDirsCapacity - 1 - 2, '/');
  // "extra" is made but not recorded, so its second entry asks again;
  // "a" was recorded before the registry filled up.
  EXPECT_EQ(text, "count 1024\nlast " + last +
                      "\naccess extra fails\nmkdir extra ok\naccess extra ok\n");
  // A full registry costs repeated calls, but the directory itself must still be made.
  EXPECT_TRUE(fs::is_directory(target + "/extra"));
}

// --- xmake_parent_dirs and make_dir_once on their own --------------------------------

struct ParentDirsCase {
  const char* label;
  Lines directories;  // made beforehand, below the test directory
  Lines files;        // likewise
  // Handled in one process with one registry, so a later path shows what an earlier one recorded.
  Lines paths;        // given to xmake_parent_dirs in turn
  int failed_copies;  // registry copies that cannot be allocated
  Lines calls;
  Lines registered;
};

void PrintTo(const ParentDirsCase& row, std::ostream* os) { *os << row.label; }

class MakeParentDirsTest : public testing::TestWithParam<ParentDirsCase> {
 protected:
  TempDir dir_;
};

// Relative paths are taken from the test directory, so that every call
// shows up relative to it.
TEST_P(MakeParentDirsTest, MakesAndRegistersInOrder) {
  // Directories and files are made in the parent before recording starts, so their creation does
  // not show among the calls.
  const ParentDirsCase& row = GetParam();
  for (const std::string& directory : row.directories) fs::create_directories(dir_ / directory);
  for (const std::string& file : row.files) torvel_test::write_file(dir_ / file, "");
  const std::string report = dir_ / "report";
  Outcome run = run_in_child([&] {
    if (chdir(dir_.path().c_str()) != 0) abort();
    // Makes the first failed_copies calls of strdup fail with ENOMEM; zero leaves the fault off.
    seams::strdup_fault = {row.failed_copies, ENOMEM};
    seams::start_recording(dir_.path());
    for (const std::string& path : row.paths) xmake_parent_dirs(path.c_str());
    seams::stop_recording();
    std::string text;
    for (const std::string& call : seams::recorded_calls()) text += call + "\n";
    text += "registered";
    // No run directory is made here, so the registry starts empty and its order is the order in
    // which the directories were accepted.
    for (int i = 0; i < created_dirs_count; ++i) text += std::string(" ") + created_dirs[i];
    torvel_test::write_file(report, text + "\n");
  });
  ASSERT_TRUE(run.returned()) << run.err;
  std::string expected;
  for (const std::string& call : row.calls) expected += call + "\n";
  expected += "registered";
  for (const std::string& path : row.registered) expected += " " + path;
  EXPECT_EQ(read_file(report), expected + "\n");
}

// access asks whether a path exists, not what it is, so a regular file is accepted and registered
// as a directory. With "blk" a file, the walk stops there, tries "blk/a" and "blk/a/b" again on
// the way in, and returns normally although both fail; neither is registered. When the copy for
// the registry fails, "n" exists but is not recorded, so the second path asks again and records it
// then.
INSTANTIATE_TEST_SUITE_P(Rows, MakeParentDirsTest, testing::Values(
    ParentDirsCase{"NoSlash", {}, {}, {"name"}, 0, {}, {}},
    ParentDirsCase{"SlashOnlyInFirstPosition", {}, {}, {"/name"}, 0, {}, {}},
    ParentDirsCase{"ExistingDirectoryIsRegistered", {"pre"}, {}, {"pre/f", "pre/g"}, 0,
                   {"access pre ok"}, {"pre"}},
    ParentDirsCase{"RegularFileIsTakenForADirectory", {}, {"file"}, {"file/f"}, 0,
                   {"access file ok"}, {"file"}},
    ParentDirsCase{"AllMissingUpToTheFirstComponent", {}, {}, {"a/b/c"}, 0,
                   {"access a/b fails", "mkdir a/b fails", "access a fails", "mkdir a ok",
                    "access a/b fails", "mkdir a/b ok"},
                   {"a", "a/b"}},
    ParentDirsCase{"BlockedByAFile", {}, {"blk"}, {"blk/a/b/f"}, 0,
                   {"access blk/a/b fails", "mkdir blk/a/b fails", "access blk/a fails",
                    "mkdir blk/a fails", "access blk ok", "access blk/a fails", "mkdir blk/a fails",
                    "access blk/a/b fails", "mkdir blk/a/b fails"},
                   {"blk"}},
    ParentDirsCase{"TrailingSlashNamesTheDirectory", {}, {}, {"t/"}, 0,
                   {"access t fails", "mkdir t ok"}, {"t"}},
    ParentDirsCase{"RegistryCopyFails", {}, {}, {"n/f", "n/g"}, 1,
                   {"access n fails", "mkdir n ok", "access n ok"}, {"n"}}),
    [](const testing::TestParamInfo<ParentDirsCase>& info) { return info.param.label; });

// Some 2,000 missing levels, each failing to be made: one level of
// recursion per directory, with a path copy each, would need megabytes of
// stack.
TEST(MakeParentDirsDepth, NeedsNoStackPerLevel) {
  constexpr int kLevels = 2000;
  TempDir dir;
  torvel_test::write_file(dir / "blk", "");
  // The finished path has 3 + 2 * 2000 + 2 = 4005 characters, below the limit of 4095, so it is
  // the depth that is tested and not the refusal of long paths.
  std::string path = "blk";
  for (int i = 0; i < kLevels; ++i) path += "/x";
  path += "/f";
  Outcome run = run_in_child([&] {
    // 256 KiB in all. One copy of the path per level would take about 4,000 bytes times 2,000
    // levels, some 8 MB, and end the child with a signal.
    struct rlimit small_stack = {256 * 1024, 256 * 1024};
    if (chdir(dir.path().c_str()) != 0 || setrlimit(RLIMIT_STACK, &small_stack) != 0) abort();
    seams::start_recording(dir.path());
    xmake_parent_dirs(path.c_str());
    seams::stop_recording();
    const Lines& calls = seams::recorded_calls();
    // The way outwards makes two calls on each of the 2,000 levels, indexes 0 to 3999, so index
    // 4000 is the call that finds "blk". The output goes back to the parent through the child's
    // standard output.
    printf("%zu calls, middle '%s', registered %s\n", calls.size(), calls[2 * kLevels].c_str(),
           created_dirs_count == 1 ? created_dirs[0] : "?");
  });
  ASSERT_TRUE(run.returned()) << "signal " << run.signal();
  // Outwards: access and mkdir fail on every level; blk is accepted; then
  // inwards every level is tried once more.
  EXPECT_EQ(run.out, std::to_string(4 * kLevels + 1) + " calls, middle 'access blk ok', registered blk\n");
}

TEST(MakeParentDirsLimit, RefusesAPathLongerThan4095Characters) {
  // The slash and 4,095 letters make 4,096 characters, one more than allowed.
  const std::string path = "/" + std::string(4095, 'p');
  Outcome run = run_in_child([&] { xmake_parent_dirs(path.c_str()); });
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_EQ(run.err, "Error, path '" + path + "' is longer than 4095 characters.\n");
}

// --- Failing calls while writing a file -------------------------------------------------

struct FaultCase {
  const char* label;
  // Points to the global of one seam. The test writes through it inside the child, so the fault
  // stays unarmed in the parent.
  seams::Fault* fault;
  int error;
  int exit_code;
  std::string err;
  Lines tree;
};

void PrintTo(const FaultCase& row, std::ostream* os) { *os << row.label; }

class ExtractFaultTest : public ExtractTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ExtractFaultTest, ReportsAndGoesOnOrStops) {
  const FaultCase& row = GetParam();
  // Arms a single failure, which strikes the first call of its kind, made for "p". That entry is
  // executable, so fstat and fchmod are both reached. The plain entry "q" then shows whether the
  // extraction went on.
  Extraction result =
      extract(block_of(EntryStream().file("p", "abc", 1).file("q", "x").end()), 022,
              [&] { *row.fault = {1, row.error}; });
  EXPECT_EQ(result.run.exit_code(), row.exit_code);
  EXPECT_EQ(result.run.out, "");
  EXPECT_EQ(result.run.err, row.err);
  EXPECT_EQ(result.tree, row.tree);
}

// The system's error text is appended after the colon, so each row adds the one for its error
// number.
const std::string kUnpackFailure = "Error, couldn't unpack file to target path.: ";

// Losing the execute bits is reported but does not stop the run: "p" stays at 0644 and "q" is
// still written. A failed write or close means the content may be incomplete, so the run ends with
// 2 and its directory is removed. close counts because some file systems report a write error no
// earlier.
INSTANTIATE_TEST_SUITE_P(Rows, ExtractFaultTest, testing::Values(
    FaultCase{"FstatFails", &seams::fstat_fault, EIO, 0, "fstat: Input/output error\n",
              {"f p 0644 3", "f q 0644 1"}},
    FaultCase{"FchmodFails", &seams::fchmod_fault, EPERM, 0, "fchmod: Operation not permitted\n",
              {"f p 0644 3", "f q 0644 1"}},
    FaultCase{"WriteFails", &seams::write_fault, EIO, 2, kUnpackFailure + "Input/output error\n", {}},
    FaultCase{"CloseFails", &seams::close_fault, EIO, 2, kUnpackFailure + "Input/output error\n", {}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.label; });

// --- target_path at the limit ------------------------------------------------------

TEST_F(ExtractTest, TargetPathOf4095IsWrittenAndOneMoreIsRefused) {
  const std::string fits(200, 'f');
  const std::string too_long = "s/" + std::string(199, 'g');
  // The directory gets 4095 - 1 - 200 = 3894 characters, so the slash and the 200-character name
  // end exactly at 4095. too_long has 201 characters and ends at 4096.
  const std::string target = torvel_test::path_of_length(dir_.path(), 4095 - 1 - fits.size());
  EXPECT_EQ((target + "/" + fits).size(), 4095u);
  Extraction written = extract_into(target, block_of(EntryStream().file(fits, "x", 1).end()));
  EXPECT_EQ(written.run.exit_code(), 0) << written.run.err;
  EXPECT_EQ(written.tree, Lines{"f " + fits + " 0745 1"});
  // A successful run leaves its directory and lock file in place. Both have to go before the
  // second extraction makes the same path again.
  fs::remove_all(target);
  fs::remove(target + ".lock");

  Extraction refused = extract_into(
      target, block_of(EntryStream().file(fits, "x", 1).file(too_long, "y").end()));
  EXPECT_EQ(refused.run.exit_code(), 2);
  EXPECT_EQ(refused.run.out, "");
  // Checks how the message begins and that it names the entry, not its full wording.
  EXPECT_EQ(refused.run.err.rfind("Error, ", 0), 0u) << refused.run.err;
  EXPECT_NE(refused.run.err.find(too_long), std::string::npos) << "names the entry";
  EXPECT_FALSE(fs::exists(target)) << "what was written is removed";
  // The refused entry is the second one; the program path was fixed by the first and must not
  // change.
  EXPECT_EQ(refused.program, fits);
}

}  // namespace
