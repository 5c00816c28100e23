// torvel-pack's refusals of a command line and of the file it is given, as
// a user meets them: an unknown option or subcommand named, with the one
// probably meant, before anything else is said of the command; a file that
// carries no block called that, whatever kind of file it is; a damaged
// block still told apart from that; and what a script can tell from the
// exit status alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sysexits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using torvel_test::make_symlink;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

constexpr char kHelpHint[] = "\nRun with --help for more information.\n";

TEST(CommandLine, UnknownOptionsAndSubcommandsAreNamedFirst) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // before the hint
  };
  const Case cases[] = {
      // Told before "--main is required", which it would explain away.
      {{"build", "--mian", "x"}, "unknown option '--mian'; did you mean '--main'?"},
      {{"build", "dir", "--mian=bin/app", "-o", "out"}, "unknown option '--mian'; did you mean '--main'?"},
      {{"build", "dir", "--main", "app", "-o", "out", "--levle", "3"}, "unknown option '--levle'; did you mean '--level'?"},
      {{"block", "dir", "--win", "20"}, "unknown option '--win'; did you mean '--window-log'?"},
      {{"list", "--quite", "file"}, "unknown option '--quite'; did you mean '--quiet'?"},
      {{"link", "block", "-o", "out", "--signal", "grace"}, "unknown option '--signal'; did you mean '--signals'?"},
      {{"needs", "dir", "--frobnicate"}, "unknown option '--frobnicate'"},
      // Another command's option: which commands take it.
      {{"block", "dir", "--main", "app", "-o", "out", "--cache"},
       "unknown option '--cache' for 'block' (an option of 'build' and 'link')"},
      {{"list", "file", "--main", "app"}, "unknown option '--main' for 'list' (an option of 'build', 'block' and 'needs')"},
      {{"buld"}, "unknown subcommand 'buld'; did you mean 'build'?"},
      {{"buld", "dir", "--main", "app", "-o", "out"}, "unknown subcommand 'buld'; did you mean 'build'?"},
      {{"verfiy", "file"}, "unknown subcommand 'verfiy'; did you mean 'verify'?"},
      {{"unpack", "file"}, "unknown subcommand 'unpack'"},
      {{"--mian", "build"}, "unknown option '--mian'"},
      // What is not unknown is told as before.
      {{"build", "dir"}, "--main is required"},
      {{}, "A subcommand is required"},
      {{"list", "a", "b"}, "The following argument was not expected: b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto run = run_program(torvel_pack_program(), {.arguments = c.arguments});
    EXPECT_EQ(run.exit_code(), EX_USAGE);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + kHelpHint);
  }
}

// A name that could pass for an escape reaches the terminal escaped.
TEST(CommandLine, AnUnknownOptionIsShownEscaped) {
  const auto run = run_program(torvel_pack_program(), {.arguments = {"list", "--\x1b[2Jx'", "file"}});
  EXPECT_EQ(run.exit_code(), EX_USAGE);
  EXPECT_EQ(run.err, std::string("unknown option '--\\x1b[2Jx\\''") + kHelpHint);
}

// Every command that reads a packed file says so of one that is none: an
// ELF program without a block, a text file, an empty one, one that begins
// as the magic does but stops short of it. Nothing is written by link.
TEST(CommandLine, AFileWithoutABlockIsNotAPackedFile) {
  TempDir scratch;
  write_file(scratch / "text", "hostname\n");
  write_file(scratch / "empty", "");
  write_file(scratch / "short", "QJ");
  for (const fs::path& file : {fs::path("/bin/true"), scratch / "text", scratch / "empty", scratch / "short"}) {
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"list", file}, {"verify", file}, {"needs", file}, {"link", file, "-o", scratch / "out"}}) {
      SCOPED_TRACE(command.front() + " " + file.string());
      const auto run = run_program(torvel_pack_program(), {.arguments = command});
      EXPECT_EQ(run.exit_code(), EX_DATAERR);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "torvel-pack: \"" + file.string() + "\" is not a packed file (no block found)\n");
      EXPECT_FALSE(fs::exists(scratch / "out"));
    }
  }
}

// A file that begins with the magic is a block, damaged or not: what is
// wrong with it is told as before. A launcher is no block file to link.
TEST(CommandLine, ADamagedBlockAndALauncherAreToldApart) {
  TempDir scratch;
  write_file(scratch / "damaged", "QJZgarbage");
  for (const char* command : {"list", "verify", "needs"}) {
    SCOPED_TRACE(command);
    const auto run = run_program(torvel_pack_program(), {.arguments = {command, scratch / "damaged"}});
    EXPECT_EQ(run.exit_code(), EX_DATAERR);
    EXPECT_EQ(run.err, "torvel-pack: \"" + (scratch / "damaged").string() +
                           "\": record 1: couldn't decode the frame: Unknown frame descriptor\n");
  }
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  const fs::path launcher = torvel_test::pack_tree(scratch / "app", "run", scratch / "launcher");
  const auto link = run_program(torvel_pack_program(), {.arguments = {"link", launcher, "-o", scratch / "out"}});
  EXPECT_EQ(link.exit_code(), EX_DATAERR);
  EXPECT_EQ(link.err, "torvel-pack: \"" + launcher.string() +
                          "\" is a packed launcher, not a block file (torvel-pack block writes one)\n");
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

// The status says whose the fault is, after <sysexits.h>: the command
// line (64), an input that is not what it should be (65), one that is not
// there or may not be opened (66), the place the output goes (73), the
// machine, here a full device under standard output (74). Help and the
// version are no failure.
TEST(CommandLine, EachKindOfFailureEndsWithItsOwnStatus) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  write_file(scratch / "app/notes", "echo hi\n", 0755);
  const fs::path launcher = torvel_test::pack_tree(scratch / "app", "run", scratch / "launcher");
  write_file(scratch / "warned/run", "#!/bin/sh\n", 0755);
  make_symlink("missing", scratch / "warned/gone");
  write_file(scratch / "text", "hostname\n");
  write_file(scratch / "damaged", "QJZgarbage");
  write_file(scratch / "occupied/keep", "mine");
  make_symlink("loop", scratch / "loop");
  ASSERT_TRUE(fs::exists("/dev/full"));

  const std::string app = scratch / "app";
  const std::string out = scratch / "out";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    bool output_to_full_device = false;
  };
  const Case cases[] = {
      {"help", {"--help"}, EX_OK},
      {"the version", {"--version"}, EX_OK},
      {"a command's help", {"build", "--help"}, EX_OK},
      {"a listing", {"list", launcher}, EX_OK},
      {"an unknown option", {"build", app, "--main", "run", "-o", out, "--levle", "3"}, EX_USAGE},
      {"an unknown subcommand", {"unpack", launcher}, EX_USAGE},
      {"a required option missing", {"build", app, "-o", out}, EX_USAGE},
      {"a number that is none", {"build", app, "--main", "run", "-o", out, "--cache", "--cache-keep-days", "x"},
       EX_USAGE},
      {"a place with an unknown key", {"build", app, "--main", "run", "-o", out, "--unpack-dir", "{TMP}/x"}, EX_USAGE},
      {"an option without the one it needs", {"build", app, "--main", "run", "-o", out, "--name", "x"}, EX_USAGE},
      {"a level out of range", {"block", app, "--main", "run", "-o", out, "--level", "0"}, EX_USAGE},
      {"--best beside a level", {"block", app, "--main", "run", "-o", out, "--best", "--level", "3"}, EX_USAGE},
      {"--main outside DIR", {"build", app, "--main", "../run", "-o", out}, EX_USAGE},
      {"a file that is not packed", {"list", scratch / "text"}, EX_DATAERR},
      {"a damaged block", {"verify", scratch / "damaged"}, EX_DATAERR},
      {"a main program the kernel could not run", {"build", app, "--main", "notes", "-o", out}, EX_DATAERR},
      {"a warning refused under --strict", {"build", scratch / "warned", "--main", "run", "-o", out, "--strict"},
       EX_DATAERR},
      {"a file that does not exist", {"verify", scratch / "missing"}, EX_NOINPUT},
      {"a directory that does not exist", {"build", scratch / "missing", "--main", "run", "-o", out}, EX_NOINPUT},
      {"--main naming nothing", {"build", app, "--main", "nothing", "-o", out}, EX_NOINPUT},
      {"a path through a link loop", {"needs", scratch / "loop/x"}, EX_NOINPUT},
      {"an output below a missing directory", {"build", app, "--main", "run", "-o", scratch / "missing/out"},
       EX_CANTCREAT},
      {"a directory to extract into that holds a file", {"extract", launcher, scratch / "occupied"}, EX_CANTCREAT},
      {"a listing to a full device", {"list", launcher}, EX_IOERR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    torvel_test::RunOptions options{.arguments = c.arguments};
    if (c.output_to_full_device) {
      options.in_child = [] { ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO); };
    }
    const auto run = run_program(torvel_pack_program(), options);
    EXPECT_EQ(run.exit_code(), c.status) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The default level packs fast and --best packs small: each gives the
// block its level gives.
TEST(CommandLine, TheDefaultIsAFastLevelAndBestTheSmallest) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  // Words drawn from a small vocabulary, as text and code are: on digits
  // without such structure a higher level can pack larger.
  const char* const words[] = {"alpha", "beta", "gamma", "delta", "launcher", "block", "entry", "level", "window", "tree"};
  std::string text;
  std::uint32_t state = 1;
  for (int i = 0; i < 30000; ++i) {
    state = state * 1103515245u + 12345u;
    text += std::string(words[(state >> 16) % 10]) + std::to_string((state >> 8) % 50) + " ";
  }
  write_file(scratch / "app/data", text);
  const auto block = [&](const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> arguments = {"block", scratch / "app", "--main", "run", "-o", scratch / name, "--quiet"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto run = run_program(torvel_pack_program(), {.arguments = arguments});
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    return torvel_test::read_file(scratch / name);
  };
  const std::string by_default = block("default", {});
  const std::string best = block("best", {"--best"});
  EXPECT_EQ(by_default, block("nine", {"--level", "9"}));
  EXPECT_EQ(best, block("eighteen", {"--level", "18"}));
  EXPECT_LT(best.size(), by_default.size());
}

}  // namespace
