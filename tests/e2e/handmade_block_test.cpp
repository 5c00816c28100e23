// Launchers around hand-made blocks: what a packer would never write, but
// a launcher must still handle as designed.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace torvel_test;

namespace {

// Each test wraps a hand-written EntryStream in a launcher inside its own sandbox, runs it, and
// checks its status, its error text and what is left on disk. TearDown then requires the temporary
// directory to be empty again, so a test that expects remains has to delete them itself before it
// ends.
class HandmadeBlockTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{}); }

  fs::path link_launcher(const EntryStream& stream) {
    return link_block(block_of(stream), sandbox_.path() / "launcher");
  }

  Outcome run(const fs::path& launcher, RunOptions options = {}) {
    // Overwrites whatever tmpdir the caller set, since TearDown can only see leftovers in the
    // sandbox's own directory.
    options.tmpdir = sandbox_.tmpdir();
    return run_program(launcher, options);
  }

  // How often the launcher's child tried to exec the program.
  int exec_attempts(const fs::path& launcher) {
    fs::path trace = sandbox_.path() / "trace";
    RunOptions options;
    // The program is exec'd in a child, so strace needs -f to follow it. The trace goes to a file,
    // apart from the launcher's own output.
    options.wrapper = {"strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.string()};
    run(launcher, options);
    std::string text = read_file(trace);
    int attempts = 0;
    // The closing quote is part of the pattern, so only a quoted path ending in "/prog" counts;
    // the exec of the launcher itself, whose path ends in "/launcher", does not.
    for (size_t at = text.find("/prog\""); at != std::string::npos; at = text.find("/prog\"", at + 1)) ++attempts;
    return attempts;
  }

  Sandbox sandbox_;
};

TEST_F(HandmadeBlockTest, BusyProgramIsTriedTenTimesThenReported) {
  fs::path busy = sandbox_.path() / "busy";
  fs::copy_file(test_app_path(), busy);
  // Linux refuses to exec a file that is open for writing (ETXTBSY). The descriptor must stay open
  // through both runs below, or the program would simply start.
  int writer = open(busy.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  fs::path launcher = link_launcher(EntryStream().link("prog", busy.string()).end());
  Outcome outcome = run(launcher);
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.err, "Error, couldn't launch child (exec): Text file busy\n");
  // Ten tries have nine gaps between them, so this lower bound shows that the launcher pauses
  // between tries instead of spinning.
  EXPECT_GT(outcome.seconds, 0.9);
  EXPECT_LT(outcome.seconds, 30);
  // Counted in a second run, so that strace does not slow down the one that was timed.
  EXPECT_EQ(exec_attempts(launcher), 10);
  close(writer);
}

// Counterpart of the busy case: a missing file is not worth waiting for, so ENOENT is reported
// after the first try.
TEST_F(HandmadeBlockTest, MissingProgramIsTriedOnce) {
  fs::path launcher = link_launcher(EntryStream().link("prog", "/nonexistent/program").end());
  Outcome outcome = run(launcher);
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.err, "Error, couldn't launch child (exec): No such file or directory\n");
  EXPECT_EQ(exec_attempts(launcher), 1);
}

TEST_F(HandmadeBlockTest, StreamOfTheTerminatorAloneHasNoProgramToRun) {
  Outcome outcome = run(link_launcher(EntryStream().end()));
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.err, "Error, couldn't launch child (exec): No such file or directory\n");
}

TEST_F(HandmadeBlockTest, RemovalTakesALinkToAnOutsideDirectoryButNotItsTarget) {
  fs::path outside = sandbox_.path() / "outside";
  write_file(outside / "keep/me", "precious");
  // Both links lead out of the unpacked tree. From nested/, "../../.." climbs past the run's
  // directory and the temporary directory to the latter's parent, so a removal that followed links
  // would delete far more than the run made.
  fs::path launcher = link_launcher(EntryStream()
                                        .file("prog", read_file(test_app_path()), 1)
                                        .link("outside", outside.string())
                                        .link("nested/up", "../../..")
                                        .end());
  Outcome outcome = run(launcher, {.arguments = {"exit", "0"}});
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(read_file(outside / "keep/me"), "precious");
}

TEST_F(HandmadeBlockTest, RemovalStopsSilentlyAtADirectoryItMayNotWriteTo) {
  fs::path launcher = link_launcher(EntryStream()
                                        .file("prog", read_file(test_app_path()), 1)
                                        .file("data/a", "a")
                                        .file("data/b", "b")
                                        .end());
  RunOptions options;
  options.arguments = {"lock-subdir", "data"};
  if (geteuid() == 0) {
    // Root may write anywhere: run as nobody instead.
    fs::permissions(sandbox_.tmpdir(), fs::perms::all);
    // Changing the ids alone would leave root's supplementary groups in place, hence
    // --clear-groups.
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  Outcome outcome = run(launcher, options);
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> left = sandbox_.leftovers();
  ASSERT_EQ(left.size(), 2u) << "the run's directory and its lock file stay";
  // Relies on leftovers() giving the directory first and its lock file second.
  EXPECT_TRUE(fs::exists(sandbox_.tmpdir() / left[0] / "data"));
  // The owner needs write permission back before remove_all can empty the directory, and TearDown
  // fails unless both entries are gone.
  fs::permissions(sandbox_.tmpdir() / left[0] / "data", fs::perms::owner_all);
  fs::remove_all(sandbox_.tmpdir() / left[0]);
  fs::remove(sandbox_.tmpdir() / left[1]);
}

}  // namespace
