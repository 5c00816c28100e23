// torvel-pack's refusals of a command line and of the file it is given, as
// a user meets them: an unknown option or subcommand named, with the one
// probably meant, before anything else is said of the command; a file that
// carries no block called that, whatever kind of file it is; a damaged
// block still told apart from that.
#include <gtest/gtest.h>
#include <sysexits.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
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

}  // namespace
