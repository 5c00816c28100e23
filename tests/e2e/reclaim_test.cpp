// Leftovers of ended runs are reclaimed by later runs; nothing else is.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace torvel_test;

namespace {

constexpr char kLeftover[] = "onefile_4242_000001_AAAAAAAAAAA";

class ReclaimTest : public ::testing::Test {
 protected:
  // Runs a launcher whose program holds until the launcher has finished its
  // scan and sits in its wait, then checks, then ends the program.
  Outcome run_and_inspect(const std::function<void()>& inspect, const fs::path& launcher = {}) {
    RunOptions options;
    options.tmpdir = sandbox_.tmpdir();
    options.own_process_group = true;
    options.arguments = {"hold", "{READY}"};
    options.on_ready = [&](pid_t launcher) {
      EXPECT_TRUE(eventually([&] { return is_waiting_for_child(launcher); }));
      inspect();
      kill(-launcher, SIGTERM);
    };
    return run_program(launcher.empty() ? launcher_ : launcher, options);
  }

  // A failed pack fails each test that needs the launcher.
  const fs::path launcher_ = packed_test_app();
  Sandbox sandbox_;
};

TEST_F(ReclaimTest, RunKilledWithItsProgramIsReclaimedByTheNextOnceOld) {
  // A run and its program killed outright leave their directory and lock file.
  RunOptions options;
  options.tmpdir = sandbox_.tmpdir();
  options.own_process_group = true;
  options.arguments = {"hold", "{READY}"};
  options.on_ready = [](pid_t launcher) { kill(-launcher, SIGKILL); };
  Outcome killed = run_program(launcher_, options);
  ASSERT_EQ(killed.signal(), SIGKILL);
  std::vector<std::string> left = sandbox_.leftovers();
  ASSERT_EQ(left.size(), 2u);
  fs::path lock = sandbox_.tmpdir() / left[1];
  ASSERT_EQ(lock.extension(), ".lock");

  // Young: kept.
  run_and_inspect([] {});
  EXPECT_EQ(sandbox_.leftovers(), left);
  // Old: reclaimed.
  make_old(lock);
  run_and_inspect([&] { EXPECT_EQ(sandbox_.leftovers().size(), 2u) << "only the running one's"; });
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_F(ReclaimTest, OnlyEndedRunsOfThisUserAndNamingAreTouched) {
  const fs::path tmp = sandbox_.tmpdir();
  plant_leftover(tmp, kLeftover);
  plant_leftover(tmp, "onefile_1_000002_BBBBBBBBBBB", /*with_lock=*/false);
  plant_leftover(tmp, "onefile_1_000003_CCCCCCCCCCC", true, /*old=*/false);
  plant_leftover(tmp, "onefile_1_03_DDDDDDDDDDD");  // not the naming
  plant_leftover(tmp, "other_1_000004_EEEEEEEEEEE");
  // A lock file that is a link, and a run directory that is a link.
  fs::create_directories(tmp / "target");
  write_file(tmp / "target/keep", "k");
  fs::create_symlink(tmp / "target", tmp / "onefile_1_000005_FFFFFFFFFFF");
  write_file(tmp / "onefile_1_000005_FFFFFFFFFFF.lock", "");
  make_old(tmp / "onefile_1_000005_FFFFFFFFFFF.lock");
  write_file(tmp / "real.lock", "");
  fs::create_symlink(tmp / "real.lock", tmp / "onefile_1_000006_GGGGGGGGGGG.lock");
  fs::create_directories(tmp / "onefile_1_000006_GGGGGGGGGGG");
  make_old(tmp / "onefile_1_000006_GGGGGGGGGGG.lock");
  // A run still going: its lock is held.
  plant_leftover(tmp, "onefile_1_000007_HHHHHHHHHHH");
  int held = open((tmp / "onefile_1_000007_HHHHHHHHHHH.lock").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  // Another user's.
  bool as_root = geteuid() == 0;
  if (as_root) {
    plant_leftover(tmp, "onefile_1_000008_IIIIIIIIIII");
    ASSERT_EQ(lchown((tmp / "onefile_1_000008_IIIIIIIIIII.lock").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown((tmp / "onefile_1_000008_IIIIIIIIIII").c_str(), 65534, 65534), 0);
  }
  std::vector<std::string> before = sandbox_.leftovers();

  run_and_inspect([] {});

  std::vector<std::string> expected;
  for (const std::string& name : before) {
    if (name.rfind(kLeftover, 0) != 0) expected.push_back(name);
  }
  EXPECT_EQ(sandbox_.leftovers(), expected);
  EXPECT_TRUE(fs::exists(tmp / "target/keep"));
  EXPECT_TRUE(fs::exists(tmp / "onefile_1_000007_HHHHHHHHHHH/bin/app"));
  close(held);
}

TEST_F(ReclaimTest, UnwritableLeftoverOfOursIsMadeWritableFirst) {
  plant_leftover(sandbox_.tmpdir(), kLeftover);
  fs::permissions(sandbox_.tmpdir() / kLeftover / "lib", fs::perms(0500));
  fs::permissions(sandbox_.tmpdir() / kLeftover, fs::perms(0500));
  run_and_inspect([] {});
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_F(ReclaimTest, ARunningProgramsDirectorySurvivesACleanerThatSkipsLockedOnes) {
  // The cleaner: removes every run directory whose lock file it can lock.
  auto clean = [&] {
    for (const auto& entry : fs::directory_iterator(sandbox_.tmpdir())) {
      if (entry.path().extension() != ".lock") continue;
      int fd = open(entry.path().c_str(), O_RDONLY);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fs::path run = entry.path();
        fs::remove_all(run.replace_extension(""));
      }
      if (fd >= 0) close(fd);
    }
  };
  run_and_inspect([&] {
    std::vector<std::string> before = sandbox_.leftovers();
    clean();
    EXPECT_EQ(sandbox_.leftovers(), before);
    EXPECT_EQ(before.size(), 2u);
  });
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_F(ReclaimTest, ProgramInheritsTheLockAboveTheStandardDescriptors) {
  run_and_inspect([&] {
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (error || exe.string().rfind(sandbox_.tmpdir().string(), 0) != 0) continue;
      found = fs::read_symlink(entry.path() / "fd/64", error).extension() == ".lock" &&
              fs::read_symlink(entry.path() / "fd/65", error) == exe.parent_path().parent_path();
    }
    EXPECT_TRUE(found);
  });
}

// The program holds a shared flock on its directory too: a cleaner of
// temporary directories that honours locks, run while the program runs
// with a rule that ages out every file by its modification time (which
// unpacked files keep from packing), removes an unrelated old file and
// none of the program's; the run still removes its directory at the end.
TEST_F(ReclaimTest, ACleanerThatHonoursLocksLeavesTheRunningProgramsFilesAlone) {
  const fs::path cleaner = "/usr/bin/systemd-tmpfiles";
  if (!fs::exists(cleaner)) GTEST_SKIP() << "no systemd-tmpfiles here (scripts/install-deps installs it)";
  const fs::path launcher = packed_test_app({{"lib/data.txt", "data\n"}});
  const fs::path unrelated = sandbox_.tmpdir() / "unrelated";
  write_file(unrelated, "old");
  make_old(unrelated, 3600);
  const fs::path rules = sandbox_ / "clean.conf";
  write_file(rules, "e " + sandbox_.tmpdir().string() + " - - - m:1s\n");
  fs::path run_directory;
  run_and_inspect([&] {
    for (const std::string& name : sandbox_.leftovers()) {
      if (name.starts_with("onefile_") && !name.ends_with(".lock")) run_directory = sandbox_.tmpdir() / name;
    }
    const Outcome cleaned = run_program(cleaner, {.arguments = {"--clean", rules.string()}});
    EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
    EXPECT_FALSE(fs::exists(unrelated)) << "the cleaner did not age out an old file";
    EXPECT_TRUE(fs::exists(run_directory / "bin/app")) << run_directory;
    EXPECT_TRUE(fs::exists(run_directory / "lib/data.txt")) << run_directory;
  }, launcher);
  EXPECT_FALSE(run_directory.empty());
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_F(ReclaimTest, ShortRunIsNotHeldUpByManyLeftovers) {
#ifdef TORVEL_SANITIZED
  // A program under the sanitizers lives long enough for each scan to
  // reclaim, so neither the timing nor the leftovers say anything here.
  GTEST_SKIP() << "timings of sanitized launchers say nothing about the plain one";
#endif
  auto median_run_seconds = [&] {
    std::vector<double> seconds;
    for (int i = 0; i < 7; ++i) {
      Outcome outcome = run_program(launcher_, {.arguments = {"exit", "0"}, .tmpdir = sandbox_.tmpdir()});
      EXPECT_EQ(outcome.exit_code(), 0);
      seconds.push_back(outcome.seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[3];
  };
  double without = median_run_seconds();
  for (int i = 0; i < 100; ++i) {
    char name[64];
    snprintf(name, sizeof name, "onefile_%d_%06d_AAAAAAAAAAA", 1000 + i, i);
    for (int f = 0; f < 50; ++f) write_file(sandbox_.tmpdir() / name / "lib" / std::to_string(f), "data");
    write_file(sandbox_.tmpdir() / (std::string(name) + ".lock"), "");
    make_old(sandbox_.tmpdir() / (std::string(name) + ".lock"));
  }
  double with = median_run_seconds();
  // The scan stops once the program has ended: at most noise on top.
  EXPECT_LT(with, without * 1.5 + 0.02) << "without " << without << " s, with " << with << " s";
}

}  // namespace
