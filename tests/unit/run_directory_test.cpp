// The run's directory from name to contents: the environment reset and
// the name made of this run's pid, clock and token, an abort when the name
// cannot expand, a wrong magic stopping the run before anything exists,
// the directory made with its missing parents and lock file, and a
// directory someone else made refused.
#include "launcher/run_directory.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/block_reader.h"
#include "launcher/environment.h"
#include "launcher/child.h"
#include "launcher/extract.h"
#include "launcher/fail.h"
#include "lowlevel/bounded_string.h"
#include "lowlevel/expand_spec.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/entry_stream.h"
#include "tests/support/launcher_harness.h"

namespace fs = std::filesystem;

namespace {

using torvel_test::block_of;
using torvel_test::Outcome;
using torvel_test::EntryStream;
using torvel_test::list_tree;
using torvel_test::run_in_child;
using torvel_test::TempDir;
using Lines = std::vector<std::string>;

// Expected on standard output, with standard error empty.
constexpr char kHeaderFailure[] = "Error, couldn't find attached data header.\n";

// Passing a null pointer to printf's %s is undefined, so an absent variable is given a visible
// text. An empty value still prints as empty and stays distinguishable.
const char* env_or_unset(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "(unset)";
}

// Stands in for the clock through spec_clock. The fixed 5 microseconds make the time part of the
// name predictable, while 0 reports success as gettimeofday does.
int read_clock_at_5us(struct timeval* now) {
  *now = {1700000000, 5};
  return 0;
}

// Plants values as if a parent process had left them. Each is easy to recognise, so a test can
// tell a leftover from a fresh value; the last argument of setenv overwrites whatever was already
// set.
void set_inherited_values() {
  setenv("TORVEL_ONEFILE_START", "1_1", 1);
  setenv("TORVEL_ONEFILE_TIME_US", "999999", 1);
  setenv("TORVEL_ONEFILE_RANDOM", "AAAAAAAAAAA", 1);
  setenv("TORVEL_ONEFILE_PARENT", "1", 1);
}

// Runs in a child so that the changed environment does not leak into other tests. The child prints
// its own pid first, and the parent reuses that line to build the expected PARENT value, which
// must replace the planted 1.
TEST(ResetLauncherEnvironment, RemovesGeneratedValuesAndPublishesOwnPid) {
  Outcome run = run_in_child([] {
    set_inherited_values();
    reset_launcher_environment();
    printf("%d\n%s %s %s %s\n", getpid(), env_or_unset("TORVEL_ONEFILE_START"),
           env_or_unset("TORVEL_ONEFILE_TIME_US"), env_or_unset("TORVEL_ONEFILE_RANDOM"),
           env_or_unset("TORVEL_ONEFILE_PARENT"));
  });
  ASSERT_TRUE(run.returned()) << run.err;
  std::string pid = run.out.substr(0, run.out.find('\n'));
  EXPECT_EQ(run.out, pid + "\n(unset) (unset) (unset) " + pid + "\n");
}

// Inherited values never reach the name: the directory is named from this
// run's pid, clock and token, which are what the environment then holds.
TEST(NameTargetDir, UsesFreshValuesAndCreatesNothing) {
  TempDir dir;
  Outcome run = run_in_child([&] {
    set_inherited_values();
    // The trailing slash checks the joining: the expected name has a single slash before
    // "onefile_".
    setenv("TMPDIR", (dir.path().string() + "/").c_str(), 1);
    // Has to be set before the name is made, or the time would come from the real clock.
    spec_clock = read_clock_at_5us;
    reset_launcher_environment();
    xname_run_directory();
    // Printed after naming, because the time and token are read back from the environment. The two
    // lines agree only if the name and the environment hold the same values.
    printf("%s\n%s/onefile_%d_%s_%s\n", target_dir, dir.path().c_str(), getpid(),
           env_or_unset("TORVEL_ONEFILE_TIME_US"), env_or_unset("TORVEL_ONEFILE_RANDOM"));
  });
  ASSERT_TRUE(run.returned()) << run.err;
  size_t newline = run.out.find('\n');
  std::string named = run.out.substr(0, newline);
  EXPECT_EQ(run.out.substr(newline + 1), named + "\n");
  // 5 microseconds are padded to six digits, giving 000005; the planted 999999 would not match.
  EXPECT_NE(named.find("_000005_"), std::string::npos) << named;
  EXPECT_EQ(named.find("AAAAAAAAAAA"), std::string::npos) << named;
  EXPECT_EQ(list_tree(dir.path()), Lines{});
}

TEST(NameTargetDir, AbortsWithTheSpecWhenItCannotExpand) {
  Outcome run = run_in_child([] {
    // Keeps the expected abort from leaving a core file behind.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A slash and 4095 letters make 4096 characters before the rest of the name is added, too long
    // for the expansion to succeed.
    setenv("TMPDIR", ("/" + std::string(4095, 't')).c_str(), 1);
    reset_launcher_environment();
    xname_run_directory();
  });
  EXPECT_EQ(run.signal(), SIGABRT);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
}

// --- The magic ------------------------------------------------------------------

struct MagicCase {
  const char* label;
  std::string magic;
};

class WrongMagicTest : public testing::TestWithParam<MagicCase> {};

TEST_P(WrongMagicTest, StopsBeforeAnythingIsCreated) {
  TempDir dir;
  std::string block = block_of(EntryStream().file("f", "x").end());
  // The replacement has the same length as the magic, so the rest of the block stays valid and in
  // place, and only the magic can cause the failure.
  block.replace(0, 3, GetParam().magic);
  Outcome run = run_in_child([&] {
    setenv("TMPDIR", dir.path().c_str(), 1);
    torvel_test::run_until_launch(block);
  });
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_EQ(run.out, kHeaderFailure);
  EXPECT_EQ(run.err, "");
  // The temporary directory is still empty, so the magic is checked before the run directory or
  // its lock file is made.
  EXPECT_EQ(list_tree(dir.path()), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Rows, WrongMagicTest, testing::Values(
    MagicCase{"FirstByte", "XJZ"},
    MagicCase{"SecondByte", "QXZ"},
    MagicCase{"ThirdByte", "QJX"},
    MagicCase{"LowerCase", "qjz"},
    MagicCase{"Zeros", std::string(3, '\0')},
    MagicCase{"FrameWithoutMagic", "\x28\xb5\x2f"}),
    [](const testing::TestParamInfo<MagicCase>& info) { return info.param.label; });

// --- The per-run directory -----------------------------------------------------

TEST(RunUntilLaunch, ExtractsIntoTheNamedDirectory) {
  TempDir dir;
  const std::string block = block_of(EntryStream().file("bin/prog", "x", 1).end());
  Outcome run = run_in_child([&] {
    setenv("TMPDIR", dir.path().c_str(), 1);
    torvel_test::run_until_launch(block);
    // Besides the paths, the child reports that the run directory is marked as made and that both
    // decoder pointers are null again once extraction is over.
    printf("%s\n%s\n%d %d\n", target_dir, child_program_path, int(run_made() == RunMade::kRunDirectory),
           decode_window == nullptr && decoder_context == nullptr);
  });
  ASSERT_TRUE(run.returned()) << run.err;
  // The name holds the child's pid and a random token, so the parent learns it from the output
  // instead of predicting it.
  std::string target = run.out.substr(0, run.out.find('\n'));
  EXPECT_EQ(fs::path(target).parent_path(), dir.path());
  EXPECT_EQ(run.out, target + "\n" + target + "/bin/prog\n1 1\n");
  std::string name = fs::path(target).filename();
  // The lock file lies beside the run directory, not in it, and is empty with mode 0600.
  EXPECT_EQ(list_tree(dir.path()), (Lines{"d " + name + " 0700", "f " + name + ".lock 0600 0",
                                          "d " + name + "/bin 0700", "f " + name + "/bin/prog 0745 1"}));
}

TEST(RunUntilLaunch, TerminatorAloneLeavesAnEmptyDirectoryAndNoProgram) {
  TempDir dir;
  const std::string block = block_of(EntryStream().end());
  Outcome run = run_in_child([&] {
    setenv("TMPDIR", dir.path().c_str(), 1);
    torvel_test::run_until_launch(block);
    // The brackets make an empty path visible in the output: no file was extracted, so no program
    // is set.
    printf("[%s]\n", child_program_path);
  });
  ASSERT_TRUE(run.returned()) << run.err;
  EXPECT_EQ(run.out, "[]\n");
  Lines tree = list_tree(dir.path());
  ASSERT_EQ(tree.size(), 2u) << "the directory and its lock file";
  // "d onefile_" is 10 characters and ".lock 0600 0" is 12, so only the fixed ends of the two
  // lines are compared and the varying name between them is left out.
  EXPECT_EQ(tree[0].substr(0, 10), "d onefile_");
  EXPECT_EQ(tree[1].substr(tree[1].size() - 12), ".lock 0600 0");
}

// Prints the registry and whether the run's end removes the directory,
// when the child ends, however.
void print_run_directory_state() {
  printf("removed_at_end=%d registered", int(run_made() == RunMade::kRunDirectory));
  for (int i = 0; i < created_dirs_count; ++i) printf(" %s", created_dirs[i]);
  printf("\n");
  // Flushed here so that the report does not depend on how the child ends.
  fflush(stdout);
}

TEST(CreateTargetDir, MakesMissingParentsAndRegistersThem) {
  TempDir dir;
  const std::string target = dir / "x/y/run";
  Outcome run = run_in_child([&] {
    // With this mask a directory requested as 0777 would come out as 0755, so the expected 0700
    // shows that the restrictive mode is asked for outright.
    umask(022);
    // Sets the target directly, in place of xname_run_directory, so the test can choose parents
    // that do not exist yet.
    if (!str_copy_bounded(target_dir, target.c_str(), sizeof target_dir)) abort();
    if (!xcreate_run_directory()) abort();
    print_run_directory_state();
  });
  ASSERT_TRUE(run.returned()) << run.err;
  // The registry lists the parents from the outermost inwards, with the run directory last.
  EXPECT_EQ(run.out, "removed_at_end=1 registered " + (dir / "x").string() + " " + (dir / "x/y").string() + " " +
                         target + "\n");
  EXPECT_EQ(list_tree(dir.path()), (Lines{"d x 0700", "d x/y 0700", "d x/y/run 0700", "f x/y/run.lock 0600 0"}));
}

// Someone else made the directory: it is neither written into nor marked
// for removal.
TEST(CreateTargetDir, RefusesAnExistingDirectory) {
  TempDir dir;
  const std::string target = dir / "run";
  fs::create_directory(target);
  // Set explicitly because the mode from create_directory depends on the umask, and the listing
  // below compares it.
  fs::permissions(target, fs::perms(0755));
  torvel_test::write_file(target + "/theirs", "keep");
  Outcome run = run_in_child([&] {
    // The refusal ends the process with code 2 inside xcreate_run_directory, so the report has to
    // be registered beforehand; a call placed after it would not run.
    atexit(print_run_directory_state);
    if (!str_copy_bounded(target_dir, target.c_str(), sizeof target_dir)) abort();
    if (!xcreate_run_directory()) abort();
  });
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_EQ(run.err, "Error, failed to open '" + target + "' for writing: File exists\n");
  // Only the first 17 characters are compared, up to the flag; what the registry holds is not
  // checked here.
  EXPECT_EQ(run.out.substr(0, 17), "removed_at_end=0 ");
  // The directory keeps its mode and its file, and no lock file is left beside it.
  EXPECT_EQ(list_tree(dir.path()), (Lines{"d run 0755", "f run/theirs 0644 4"}));
}

}  // namespace
