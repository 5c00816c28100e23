// Packed launchers run for real: torvel-pack builds them, a child process
// runs them with its own TMPDIR.
#include <gtest/gtest.h>

#include "test_support.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::ScratchDir;
using testing::torvel_pack_program;
using testing::write_file;

TEST(PackedLauncher, RunsTheProgramWithItsArgumentsDataAndExitStatus) {
  ScratchDir scratch;
  write_file(scratch / "app/bin/greet",
             "#!/bin/sh\n"
             "here=$(dirname \"$0\")\n"
             "cat \"$here/../share/greeting.txt\"\n"
             "for arg in \"$@\"; do echo \"[$arg]\"; done\n"
             "exit 7\n",
             true);
  write_file(scratch / "app/share/greeting.txt", "hello, packed world\n");
  const fs::path launcher = scratch / "greet";
  const auto pack = run_process(
      {torvel_pack_program(), "build", scratch / "app", "--main", "bin/greet", "-o", launcher, "--quiet"});
  ASSERT_EQ(pack.exit_code, 0) << pack.err;
  EXPECT_EQ(pack.err, "");
  EXPECT_EQ(fs::status(launcher).permissions() & fs::perms(0111), fs::perms(0111));

  fs::create_directory(scratch / "tmp");
  const auto run = run_process({launcher, "one", "two words"}, {{"TMPDIR", scratch / "tmp"}});
  EXPECT_EQ(run.exit_code, 7) << run.err;
  EXPECT_EQ(run.out, "hello, packed world\n[one]\n[two words]\n");
  EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "the run left its directory behind";
}

}  // namespace
}  // namespace torvel::pack

namespace torvel::pack {
namespace {

// Linking adds nothing that varies (no time stamp, a build id hashed from
// the content), so equal blocks make equal launchers.
TEST(PackedLauncher, IsByteIdenticalWhateverTheThreadCount) {
  ScratchDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\n", true);
  std::string data;
  for (long i = 0; data.size() < 2'000'000; ++i) data += std::to_string(i * 7919 % 10007) + " ";
  write_file(scratch / "app/data", data);
  std::vector<std::string> launchers;
  for (const char* threads : {"1", "2", "4"}) {
    const fs::path out = scratch / (std::string("launcher-") + threads);
    const auto pack = run_process({torvel_pack_program(), "build", scratch / "app", "--main", "run", "-o", out,
                                   "--threads", threads, "--level", "3", "--window-log", "17", "-q"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    launchers.push_back(testing::read_file(out));
  }
  EXPECT_TRUE(launchers[1] == launchers[0]);
  EXPECT_TRUE(launchers[2] == launchers[0]);
}

}  // namespace
}  // namespace torvel::pack
