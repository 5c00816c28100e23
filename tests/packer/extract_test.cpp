// torvel-pack extract: a packed tree back on disk with the modes a launcher
// gives, every block verify refuses refused in verify's words, and nothing
// left behind or written outside the directory when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "packer/extract_tree.h"
#include "packer/pack_error.h"
#include "packer/temp_registry.h"
#include "payload/block_format.h"
#include "tests/packer/damage_cases.h"
#include "tests/support/entry_stream.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::EntryStream;
using torvel_test::list_tree;
using torvel_test::make_symlink;
using torvel_test::Outcome;
using torvel_test::pack_tree;
using torvel_test::read_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::with_main;
using torvel_test::write_file;
using Lines = std::vector<std::string>;

// The umask is set in the child, so the test process keeps its own. The fixed default makes the
// expected modes independent of the shell that started the tests.
Outcome run_pack(const std::vector<std::string>& arguments, mode_t umask_value = 022) {
  return run_program(torvel_pack_program(), {.arguments = arguments, .in_child = [umask_value] { ::umask(umask_value); }});
}

Outcome extract(const fs::path& file, const fs::path& directory, mode_t umask_value = 022) {
  return run_pack({"extract", file, directory}, umask_value);
}

// Names directly below `directory`, sorted; empty for a missing one.
Lines names_in(const fs::path& directory) {
  Lines names;
  // directory_iterator throws on a missing directory; returning early lets a test compare with an
  // empty list whether the directory was removed or not made.
  if (!fs::exists(directory)) return names;
  // Names starting with a dot are listed too, so a hidden temporary directory left behind is
  // noticed. The iterator's order is unspecified, hence the sort.
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the path so that a call can stand directly as the argument of extract().
fs::path write_block_file(const fs::path& path, const EntryStream& stream) {
  write_file(path, torvel_test::block_of(stream));
  return path;
}

// Each test gets its own source tree and a launcher packed from it. Extracted trees are compared
// with expected_tree() for names, modes, sizes and link targets, and with expect_same_content()
// for the bytes.
class ExtractRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(app_ / "bin/app", "#!/bin/sh\necho app\n", 0755);
    // The source modes 0700 here and 0600 below differ from what most umasks give on extraction,
    // so a mode copied from the source would show up in expected_tree().
    write_file(app_ / "lib/libx.so", torvel_test::sample_content(5'000, 2), 0700);
    write_file(app_ / "share/data/deep/note.txt", "nested\n", 0600);
    write_file(app_ / "share/empty", "");
    // Larger than the decoder's window, so content comes in pieces.
    write_file(app_ / "big", torvel_test::sample_content(300'000, 3));
    make_symlink("libx.so", app_ / "lib/libx.so.1");
    make_symlink("/etc/hostname", app_ / "abs");
    // Neither this target nor the one in /etc has to exist: links are stored and made again by
    // their text.
    make_symlink("missing/file", app_ / "dangling");
    make_symlink("../bin/app", app_ / "share/up");
    // A link to a directory comes back as a link.
    make_symlink("share/data", app_ / "data_link");
    pack_tree(app_, "bin/app", scratch_ / "launcher");
  }

  // What extract leaves: directories 0700, files 0666 under the umask,
  // executables with the launcher's execute bits.
  Lines expected_tree(const std::string& data_mode, const std::string& executable_mode) const {
    // In list_tree's order: kind, path, then mode and size, or a link's target. Sizes come from
    // SetUp(), such as 10 + 9 = 19 bytes for the two lines of bin/app. A change there needs one
    // here.
    return {
        "l abs -> /etc/hostname",
        "f big " + data_mode + " 300000",
        "d bin 0700",
        "f bin/app " + executable_mode + " 19",
        "l dangling -> missing/file",
        "l data_link -> share/data",
        "d lib 0700",
        "f lib/libx.so " + executable_mode + " 5000",
        "l lib/libx.so.1 -> libx.so",
        "d share 0700",
        "d share/data 0700",
        "d share/data/deep 0700",
        "f share/data/deep/note.txt " + data_mode + " 7",
        "f share/empty " + data_mode + " 0",
        "l share/up -> ../bin/app",
    };
  }

  // expected_tree() covers sizes but not bytes. Links are left out because their targets are
  // compared there.
  void expect_same_content(const fs::path& out) const {
    for (const char* name : {"bin/app", "lib/libx.so", "share/data/deep/note.txt", "share/empty", "big"}) {
      EXPECT_EQ(read_file(out / name), read_file(app_ / name)) << name;
    }
  }

  // Has to be declared before app_, whose initializer uses it.
  TempDir scratch_;
  const fs::path app_ = scratch_ / "app";
};

TEST_F(ExtractRoundTrip, ModesLinksAndContentUnderEachUmask) {
  struct Case {
    mode_t umask_value;
    const char* data_mode;
    // Under umask 027 a data file gets 0666 without 027, which is 0640. An executable adds the
    // owner's 0100 and, as the group may read, the others' 0001: 0741. Under 077 the group may not
    // read, so only 0100 is added: 0700.
    const char* executable_mode;  // owner's x always, others' x when the group may read, never the group's
  };
  const Case cases[] = {
      {022, "0644", "0745"},
      {077, "0600", "0700"},
      {002, "0664", "0765"},
      {027, "0640", "0741"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask_value);
    const fs::path out = scratch_ / "out";
    const Outcome outcome = extract(scratch_ / "launcher", out, c.umask_value);
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(list_tree(out), expected_tree(c.data_mode, c.executable_mode));
    expect_same_content(out);
    // list_tree shows what is inside `out`, so its own mode is checked here. lstat would show a
    // link as a link, and the mask 07777 includes the set-id and sticky bits.
    struct stat status;
    ASSERT_EQ(::lstat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(names_in(scratch_.path()), (Lines{"app", "launcher", "out"})) << "something left beside it";
    // The next umask extracts to the same name, which must be new or empty.
    fs::remove_all(out);
  }
}

// The summary is list's totals line, after the directory's name; -q
// silences it. A block file is read as list and verify read it: the block,
// then the times record of its 10 entries.
TEST_F(ExtractRoundTrip, SummaryLineAndQuiet) {
  // Packed from the same tree as the launcher, so both files must report the same totals and block
  // size.
  ASSERT_EQ(run_pack({"block", app_, "--main", "bin/app", "-o", scratch_ / "block", "-q"}).exit_code(), 0);
  for (const fs::path& file : {scratch_ / "launcher", scratch_ / "block"}) {
    SCOPED_TRACE(file);
    const Outcome list = run_pack({"list", file});
    // If list prints no such line, find() returns npos and substr() throws, which fails the test.
    const std::string totals = list.out.substr(list.out.find("10 entries"));
    const fs::path out = scratch_ / "out";
    const Outcome outcome = extract(file, out);
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.out, out.native() + ": " + totals.substr(0, totals.find('\n') + 1));
    // The content is 19 + 5,000 + 7 + 0 + 300,000 = 305,026 bytes. The block's size is the block
    // file's size less the times record: its header and one 64-bit field for each of the 10
    // entries. The launcher's block is held to the same number.
    EXPECT_EQ(outcome.out.substr(out.native().size()),
              ": 10 entries: 5 files (2 executable, 305026 bytes of content), 5 links; block " +
                  std::to_string(read_file(scratch_ / "block").size() - kTimesHeaderSize - 10 * kU64FieldSize) +
                  " bytes\n");
    EXPECT_EQ(outcome.err, "");
    fs::remove_all(out);

    // Silence must not come from doing nothing, so the tree is compared again after the quiet run.
    const Outcome quiet = run_pack({"extract", "-q", file, out});
    EXPECT_EQ(quiet.exit_code(), 0) << quiet.err;
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(list_tree(out), expected_tree("0644", "0745"));
    fs::remove_all(out);
  }
}

// DIR must be new or an empty directory; anything else is refused before a
// byte is written, and is left as it was: a place that cannot take the
// output, or a name that could never be one.
TEST_F(ExtractRoundTrip, DestinationsNewOrEmptyOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& parent)> prepare;
    std::string directory;  // below the parent
    // EX_CANTCREAT is for a place that cannot take the output, EX_USAGE for a name that could not
    // be one. A trailing slash is accepted, a trailing "/." is not.
    int status;
    std::string message;  // empty: extracted; {P} is the parent
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "out", EX_OK, ""},
      {"an empty directory", [](const fs::path& p) { fs::create_directory(p / "out"); }, "out", EX_OK, ""},
      {"an empty directory, with a slash", [](const fs::path& p) { fs::create_directory(p / "out"); }, "out/", EX_OK,
       ""},
      {"a directory holding a file", [](const fs::path& p) { write_file(p / "out/keep", "mine"); }, "out",
       EX_CANTCREAT, "\"{P}/out\" is not empty; give a new directory or an empty one"},
      {"a directory holding an empty one", [](const fs::path& p) { fs::create_directories(p / "out/sub"); }, "out",
       EX_CANTCREAT, "\"{P}/out\" is not empty; give a new directory or an empty one"},
      {"a file", [](const fs::path& p) { write_file(p / "out", "mine"); }, "out", EX_CANTCREAT,
       "\"{P}/out\" exists and is not a directory"},
      {"a link to an empty directory",
       [](const fs::path& p) {
         fs::create_directory(p / "empty");
         make_symlink("empty", p / "out");
       },
       "out", EX_CANTCREAT, "\"{P}/out\" is a symbolic link; give a new directory or an empty one"},
      {"below a missing directory", [](const fs::path&) {}, "missing/out", EX_CANTCREAT,
       "\"{P}/missing\" does not exist; only \"{P}/missing/out\" itself is made"},
      {"a dot", [](const fs::path& p) { fs::create_directory(p / "out"); }, "out/.", EX_USAGE,
       "\"{P}/out/.\" names no directory that could be made or replaced; name it by its own name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir parent;
    c.prepare(parent.path());
    // Taken after prepare(), so that what the case put there counts as the state to be kept.
    const Lines before = list_tree(parent.path());
    const Outcome outcome = extract(scratch_ / "launcher", parent / c.directory);
    EXPECT_EQ(outcome.exit_code(), c.status) << outcome.err;
    if (c.message.empty()) {
      // Looked up as "out" rather than by the case's own spelling, which may end in a slash.
      EXPECT_EQ(list_tree(parent / "out"), expected_tree("0644", "0745"));
      EXPECT_EQ(names_in(parent.path()), Lines{"out"});
    } else {
      std::string message = c.message;
      // Replaces the 3 characters of "{P}" until none is left; the message for a missing parent
      // has two. The loop ends because the temporary path does not itself contain "{P}".
      for (size_t at; (at = message.find("{P}")) != std::string::npos;) message.replace(at, 3, parent.path().native());
      EXPECT_EQ(outcome.err, "torvel-pack: " + message + "\n");
      EXPECT_EQ(list_tree(parent.path()), before);
    }
  }
}

// Each damaged copy verify refuses, extract refuses with the same words,
// leaving no directory and nothing beside it; what verify passes with a
// warning, extract writes with the same warning.
TEST(ExtractDamaged, EachDamageVerifyRefusesWithVerifysWords) {
  TempDir scratch;
  torvel_test::write_damage_subject(scratch / "app");
  const fs::path parent = scratch / "parent";
  fs::create_directory(parent);
  // The same damage can give another status without a checksum, so d.status() is asked for each
  // kind of file.
  for (const bool checksum : {true, false}) {
    SCOPED_TRACE(checksum ? "with a checksum" : "without a checksum");
    const torvel_test::Packed packed = torvel_test::pack_damage_subject(scratch / "app", scratch.path(), checksum);
    for (const torvel_test::Damage& d : torvel_test::damages_to_packed_files()) {
      SCOPED_TRACE(d.what);
      const std::optional<std::string> bytes = torvel_test::damaged_copy(packed, d);
      // No bytes means there is no such damaged copy of this packed file, and the case is skipped.
      if (!bytes) continue;
      const fs::path damaged = scratch / "damaged";
      write_file(damaged, *bytes, 0755);
      const Outcome verify = run_pack({"verify", damaged});
      // Verify is held to the expected status first; otherwise the comparisons below would measure
      // extract against a wrong answer.
      ASSERT_EQ(verify.exit_code(), d.status(checksum)) << verify.err;
      const Outcome outcome = extract(damaged, parent / "out");
      EXPECT_EQ(outcome.exit_code(), verify.exit_code());
      // Compared whole, so an added or missing warning fails too. Both commands get the same path,
      // which keeps messages that name the file equal.
      EXPECT_EQ(outcome.err, verify.err);
      EXPECT_EQ(names_in(parent), verify.exit_code() == 0 ? Lines{"out"} : Lines{});
      // Does nothing when extraction was refused, and clears the way for the next case when it
      // succeeded.
      fs::remove_all(parent / "out");
    }
  }
}

TEST(ExtractDamaged, EachStreamVerifyRefusesWithVerifysWords) {
  TempDir scratch;
  const fs::path parent = scratch / "parent";
  fs::create_directory(parent);
  for (const torvel_test::StreamCase& c : torvel_test::streams_the_packer_never_writes()) {
    SCOPED_TRACE(c.what);
    // Written as a bare block with no launcher around it; each case overwrites the file of the one
    // before.
    const fs::path block = write_block_file(scratch / "block", c.stream);
    const Outcome verify = run_pack({"verify", block});
    ASSERT_EQ(verify.exit_code(), EX_DATAERR);
    const Outcome outcome = extract(block, parent / "out");
    EXPECT_EQ(outcome.exit_code(), EX_DATAERR);
    EXPECT_EQ(outcome.err, verify.err);
    // Equal messages alone would also pass if both commands failed for an unrelated reason, so the
    // expected problem is looked for as well.
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(names_in(parent), Lines{});
  }
}

// Entries that would leave DIR, or reach outside it through a link stored
// earlier, are refused; nothing appears where they point.
TEST(ExtractConfined, EntriesLeavingTheDirectoryAreRefused) {
  TempDir scratch;
  const fs::path outside = scratch / "outside";
  // Extraction goes to parent/out, so both ".." as a link's target and "../planted" as a name lead
  // into `parent`. A file that escaped that way would show in names_in(parent), one through an
  // absolute path in names_in(outside).
  const fs::path parent = scratch / "parent";
  fs::create_directory(outside);
  fs::create_directory(parent);
  struct Case {
    const char* what;
    EntryStream stream;
    std::string problem;
  };
  // Record numbers count from 1 with main's record first: after with_main(), a link is record 2
  // and the file behind it record 3, while "../planted" directly after main is record 2.
  const Case cases[] = {
      {"through an absolute link", with_main().link("lib", outside.native()).file("lib/planted", "x").end(),
       "record 3 (\"lib/planted\"): the name lies below the link \"lib\" stored earlier"},
      {"through a link up", with_main().link("up", "..").file("up/planted", "x").end(),
       "the name lies below the link \"up\" stored earlier"},
      {"over a link to a file outside", with_main().link("victim", (outside / "victim").native()).file("victim", "x").end(),
       "record 3 (\"victim\"): the name is stored twice"},
      {"up a level", with_main().file("../planted", "x").end(), "record 2 (\"../planted\"): the name has a \"..\" component"},
      {"absolute", with_main().file((outside / "planted").native(), "x").end(), "the name is absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = extract(write_block_file(scratch / "block", c.stream), parent / "out");
    EXPECT_EQ(outcome.exit_code(), EX_DATAERR);
    EXPECT_NE(outcome.err.find(c.problem), std::string::npos) << outcome.err;
    EXPECT_EQ(names_in(parent), Lines{});
    EXPECT_EQ(names_in(outside), Lines{});
  }
}

// The writer holds even where the checks could not: links it did not make,
// already in the directory it writes into, are never written through.
TEST(ExtractConfined, TheWriterNeverFollowsALink) {
  // Calls extract_block() directly on a directory that already holds a link, which the extract
  // command would refuse as not empty.
  TempDir scratch;
  const fs::path outside = scratch / "outside";
  fs::create_directory(outside);
  struct Case {
    const char* what;
    const char* link;
    EntryStream stream;
    std::string message;
  };
  // The first message stops at the colon, leaving the system's reason open. The second includes
  // "File exists": the link's target is missing, so creating through it would have made a file
  // outside, but the name itself already counts as taken.
  const Case cases[] = {
      {"a directory that is a link", "bin", with_main().end(), "couldn't open the directory \"root/bin\": "},
      {"a file's name that is a link", "victim", with_main().file("victim", "x").end(),
       "couldn't create \"root/victim\": File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    make_symlink(outside.native() + "/" + c.link, root / c.link);
    // The writer is given this open directory; the "root" passed below is only how messages name
    // it, which is why they say "root/bin" and not the temporary path.
    const int fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string block = torvel_test::block_of(c.stream);
    try {
      // The span only views the bytes of `block`, which must therefore stay alive during the call.
      extract_block({reinterpret_cast<const std::byte*>(block.data()), block.size()}, {}, {}, fd, "root", "/root");
      ADD_FAILURE() << "extracted through a link";
    } catch (const PackError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
    }
    ::close(fd);
    // Checked after the error too: a refusal that came only after something was written outside
    // would still be a failure.
    EXPECT_EQ(names_in(outside), Lines{});
  }
}

// An interrupt removes a temporary tree whole, links unfollowed.
TEST(ExtractInterrupted, TheTemporaryTreeGoesWithTheProcess) {
  TempDir scratch;
  const fs::path tree = scratch / ".out.tmp";
  write_file(tree / "a/b/c/file", "x");
  write_file(tree / "top", "y", 0755);
  write_file(scratch / "outside/kept", "z");
  // Points at a directory with a file in it, so a removal that followed links would delete
  // outside/kept.
  make_symlink((scratch / "outside").native(), tree / "a/link_to_outside");
  make_symlink("../../top", tree / "a/b/relative");
  // The signal ends the process that raises it, so this runs in a child. The handler is installed
  // and the tree registered before raise(); without either the tree would stay.
  const Outcome outcome = torvel_test::run_in_child([&] {
    install_interrupt_cleanup();
    register_temporary_tree(tree);
    ::raise(SIGINT);
  });
  // The child must still die of SIGINT after cleaning up, rather than exit normally, so that its
  // parent can tell it was interrupted.
  EXPECT_EQ(outcome.signal(), SIGINT);
  // symlink_status does not follow links, so even a dangling link left under that name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(scratch / "outside/kept"), "z");
}

}  // namespace
}  // namespace torvel::pack
