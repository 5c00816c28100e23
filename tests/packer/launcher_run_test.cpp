// Packed launchers run for real: torvel-pack builds them, a child process
// runs them with its own TMPDIR.
#include <gtest/gtest.h>
#include <sysexits.h>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::pack_tree;
using torvel_test::torvel_pack_program;
using torvel_test::read_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::write_file;

TEST(PackedLauncher, RunsTheProgramWithItsArgumentsDataAndExitStatus) {
  TempDir scratch;
  // The script finds its data through $0, so it can only print the greeting if the tree is
  // unpacked with its layout kept and the program is started by its unpacked path. The brackets
  // keep "two words" visible as one argument, and status 7 cannot be mistaken for a plain success.
  write_file(scratch / "app/bin/greet",
             "#!/bin/sh\n"
             "here=$(dirname \"$0\")\n"
             "cat \"$here/../share/greeting.txt\"\n"
             "for arg in \"$@\"; do echo \"[$arg]\"; done\n"
             "exit 7\n",
             0755);
  write_file(scratch / "app/share/greeting.txt", "hello, packed world\n");
  const fs::path launcher = pack_tree(scratch / "app", "bin/greet", scratch / "greet");
  // The mask is octal: owner, group and others must each have the execute bit.
  EXPECT_EQ(fs::status(launcher).permissions() & fs::perms(0111), fs::perms(0111));

  fs::create_directory(scratch / "tmp");
  const auto run = run_program(launcher, {.arguments = {"one", "two words"}, .tmpdir = scratch / "tmp"});
  EXPECT_EQ(run.exit_code(), 7) << run.err;
  EXPECT_EQ(run.out, "hello, packed world\n[one]\n[two words]\n");
  EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "the run left its directory behind";
}

// Linking adds nothing that varies (no time stamp, a build id hashed from
// the content), so equal blocks make equal launchers.
TEST(PackedLauncher, IsByteIdenticalWhateverTheThreadCount) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\n", 0755);
  std::string data;
  // 7919 and 10007 share no factor, so the numbers (0, 7919, 5831, ...) repeat only after 10,007
  // of them, roughly 49 kB of text. The data compresses, yet is long enough to span many windows
  // of 2^17 bytes.
  for (long i = 0; data.size() < 2'000'000; ++i) data += std::to_string(i * 7919 % 10007) + " ";
  write_file(scratch / "app/data", data);
  std::vector<std::string> launchers;
  for (const char* threads : {"1", "2", "4"}) {
    const fs::path out = pack_tree(scratch / "app", "run", scratch / (std::string("launcher-") + threads),
                                   {"--threads", threads, "--level", "3", "--window-log", "17"});
    launchers.push_back(read_file(out));
  }
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary files when they differ.
  EXPECT_TRUE(launchers[1] == launchers[0]);
  EXPECT_TRUE(launchers[2] == launchers[0]);
}

// Writing the output into the directory being packed: the next build must
// not carry the last one, nor a temporary file a crashed build left there.
TEST(PackedLauncher, AnOutputInsideTheDirectoryIsLeftOut) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
  write_file(scratch / "app/dist/.out.AbC123", "a crashed build's temporary file");
  const fs::path output = scratch / "app/dist/out";
  // The same command runs twice. The first build finds no output in the tree, and the second finds
  // the one the first wrote.
  const auto pack = [&] {
    return run_program(torvel_pack_program(),
                       {.arguments = {"build", (scratch / "app").string(), "--main", "run", "-o", output.string()}});
  };
  ASSERT_EQ(pack().exit_code(), 0);
  const auto again = pack();
  ASSERT_EQ(again.exit_code(), 0) << again.err;
  EXPECT_NE(again.err.find("left out \"dist/out\": the output itself"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("left out \"dist/.out.AbC123\""), std::string::npos) << again.err;
  const auto list = run_program(torvel_pack_program(), {.arguments = {"list", output.string()}});
  // Neither the old output nor the temporary file may be listed, and dist/ holds nothing else.
  EXPECT_EQ(list.out.find("dist/"), std::string::npos) << list.out;

  // An output path that names the tree's own main program is refused as a usage error, not left
  // out like an earlier output.
  const auto refused = run_program(torvel_pack_program(), {.arguments = {"build", (scratch / "app").string(), "--main",
                                                                         "run", "-o", (scratch / "app/run").string()}});
  EXPECT_EQ(refused.exit_code(), EX_USAGE);
  EXPECT_NE(refused.err.find("is the output file"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace torvel::pack
