// A launcher packed with --cache: the first run publishes a sealed copy
// below the cache root, later runs start from it after checking it; a
// damaged copy is set aside and unpacked afresh (or, while another run
// holds it, the run unpacks below TMPDIR); racing first runs leave one
// copy; a run notes the day it used its copy beside it, and once a day
// copies of any name nobody used for 30 days go; an unsafe root is never
// written into. As root and, where root can
// drop to another user, as that user too: root ignores the permission bits
// that decide renames and removals of read-only copies.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

class CacheTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    as_nobody_ = GetParam();
    if (as_nobody_ && geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    fs::create_directories(sandbox_ / "cache");
    if (as_nobody_) {
      fs::permissions(sandbox_.path(), fs::perms(0755));
      for (const fs::path& p : {sandbox_ / "cache", sandbox_.tmpdir()}) {
        ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
      }
      fs::copy_file(launcher_, sandbox_ / "app");
      fs::permissions(sandbox_ / "app", fs::perms(0755));
      launcher_ = sandbox_ / "app";
    }
  }

  // What every run of a launcher here gets: the sandbox's TMPDIR and cache,
  // and the user it runs as.
  RunOptions run_options() const {
    RunOptions options;
    options.tmpdir = sandbox_.tmpdir();
    options.environment = {{"XDG_CACHE_HOME", (sandbox_ / "cache").string()}};
    if (as_nobody_) {
      options.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                         "--regid=" + std::to_string(kNobody), "--clear-groups"};
    }
    return options;
  }

  Outcome run(std::vector<std::string> arguments = {"print"}, Environment environment = {}) {
    RunOptions options = run_options();
    options.arguments = std::move(arguments);
    for (const auto& [name, value] : environment) options.environment[name] = value;
    return run_program(launcher_, options);
  }

  // Runs the launcher with a program that holds until the launcher has
  // swept and sits in its wait, then inspects, then ends the program.
  void hold_and_inspect(const std::function<void()>& inspect, const fs::path& launcher = {}) {
    RunOptions options = run_options();
    options.arguments = {"hold", "{READY}"};
    options.own_process_group = true;
    options.on_ready = [&](pid_t started) {
      // setpriv execs the launcher: the process started is the launcher.
      EXPECT_TRUE(eventually([&] { return is_waiting_for_child(started); }));
      inspect();
      kill(-started, SIGTERM);
    };
    (void)run_program(launcher.empty() ? launcher_ : launcher, options);
  }

  fs::path root() const { return sandbox_ / "cache/torvel-onefile"; }

  // The published copies and whatever runs left beside them, by name.
  std::vector<std::string> root_entries() const { return cache_root_entries(root()); }

  fs::path copy() const {
    for (const std::string& name : root_entries()) {
      if (name.starts_with("app-")) return root() / name;
    }
    return {};
  }

  // What caching launchers keep beside the copies in the root.
  fs::path used_file(const std::string& copy_name) const { return root() / ("." + copy_name + ".used"); }
  fs::path stamp() const { return root() / ".torvel-onefile-pruned"; }

  // What the test made in the root, the run's user's, as that user's runs
  // would have left it.
  void own(const fs::path& path) const {
    if (!as_nobody_) return;
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }

  // A file of the run's user's in the root, its times seconds_ago in the
  // past (negative: ahead of the clock).
  void plant_file(const fs::path& path, int seconds_ago) const {
    write_file(path, "", 0600);
    own(path);
    make_old(path, seconds_ago);
  }

  // Another launcher's copy as its runs leave it: sealed below its top,
  // last used days_unused days ago; without days_unused it has no last-use
  // file, as a launcher that keeps none leaves it.
  void plant_copy(const std::string& name, std::optional<int> days_unused) const {
    write_file(root() / name / "bin/app", "x", 0555);
    fs::permissions(root() / name / "bin", fs::perms(0555));
    own(root() / name);
    if (days_unused) plant_file(used_file(name), *days_unused * kDay);
  }

  static constexpr int kDay = 24 * 60 * 60;

  // Changes made as the copy's owner would make them: write bits given back
  // to what is changed, as root or not.
  static void writable(const fs::path& path) { fs::permissions(path, fs::perms::owner_write, fs::perm_options::add); }

  bool as_nobody_ = false;
  fs::path launcher_ = packed_test_app({{"lib/data.txt", "data\n"}, {"lib/deep/more.txt", "more\n"}}, {"--cache"});
  Sandbox sandbox_;
};

std::string exe_directory(const Outcome& outcome) { return program_directory(outcome.out); }

// A digest of 32 lowercase hexadecimal digits, all `digit`.
std::string digest(char digit) { return std::string(32, digit); }

struct stat status_of(const fs::path& path) {
  struct stat status = {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether path was modified within the last minute: by the run just ended.
bool modified_just_now(const fs::path& path) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long age = now.tv_sec - status_of(path).st_mtim.tv_sec;
  return age >= 0 && age < 60;
}

TEST_P(CacheTest, TheFirstRunPublishesASealedCopyAndLaterRunsStartFromIt) {
  const Outcome first = run();
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  EXPECT_EQ(first.err, "");
  const fs::path published = copy();
  ASSERT_FALSE(published.empty()) << "no copy below " << root();
  EXPECT_EQ(exe_directory(first), published.string());
  EXPECT_EQ(root_entries(), std::vector<std::string>{published.filename().string()}) << "more than the copy";
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
  for (const std::string& line : list_tree(published)) {
    if (line.starts_with("l ") || line.starts_with("f .torvel-onefile-boot ")) continue;
    const std::string mode = line.substr(line.find(' ', 2) + 1, 4);
    EXPECT_EQ(std::stoi(mode, nullptr, 8) & 0222, 0) << "writable: " << line;
  }
  struct stat before;
  ASSERT_EQ(stat(published.c_str(), &before), 0);

  const Outcome second = run({"exit", "7"});
  EXPECT_EQ(second.exit_code(), 7) << second.err;
  const Outcome third = run();
  EXPECT_EQ(exe_directory(third), published.string());
  struct stat after;
  ASSERT_EQ(stat(published.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "unpacked again";
  EXPECT_EQ(root_entries(), std::vector<std::string>{published.filename().string()});
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_P(CacheTest, ADamagedCopyIsSetAsideAndUnpackedAfresh) {
  struct Damage {
    const char* what;
    std::function<void(const fs::path& copy)> apply;
  };
  const Damage damages[] = {
      {"a file removed", [](const fs::path& c) { writable(c / "lib"); fs::remove(c / "lib/data.txt"); }},
      {"a file added to", [](const fs::path& c) {
         writable(c / "lib/data.txt");
         std::ofstream(c / "lib/data.txt", std::ios::app) << "more\n";
       }},
      {"a file cut short", [](const fs::path& c) { writable(c / "bin/app"); fs::resize_file(c / "bin/app", 100); }},
      {"a same-size edit, its time put back", [](const fs::path& c) {
         struct stat old;
         ASSERT_EQ(stat((c / "lib/data.txt").c_str(), &old), 0);
         writable(c / "lib/data.txt");
         std::ofstream(c / "lib/data.txt", std::ios::in | std::ios::out) << "DATA\n";
         const struct timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (c / "lib/data.txt").c_str(), times, 0), 0);
         fs::permissions(c / "lib/data.txt", fs::perms(old.st_mode & 07777));
       }},
      {"re-moded", [](const fs::path& c) { fs::permissions(c / "lib/data.txt", fs::perms(0600)); }},
      {"replaced", [](const fs::path& c) {
         writable(c / "lib");
         write_file(c / "lib/other", "data\n", 0444);
         fs::rename(c / "lib/other", c / "lib/data.txt");
       }},
      {"an entry added below", [](const fs::path& c) { writable(c / "lib/deep"); write_file(c / "lib/deep/x", ""); }},
      {"an entry added at the top", [](const fs::path& c) { write_file(c / "sitecustomize.py", ""); }},
      {"an entry added at the top, its time put back", [](const fs::path& c) {
         struct stat old;
         ASSERT_EQ(stat(c.c_str(), &old), 0);
         write_file(c / "sitecustomize.py", "");
         const struct timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, c.c_str(), times, 0), 0);
       }},
      {"the manifest removed", [](const fs::path& c) { fs::remove(c / ".torvel-onefile-manifest"); }},
      {"a file at the copy's name", [](const fs::path& c) {
         fs::rename(c, c.parent_path().parent_path() / "gone");
         write_file(c, "not a copy");
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    fs::remove_all(root());
    ASSERT_EQ(run().exit_code(), 0);
    const fs::path published = copy();
    ASSERT_FALSE(published.empty());
    struct stat damaged;
    ASSERT_EQ(stat(published.c_str(), &damaged), 0);
    damage.apply(published);
    if (as_nobody_) {  // what the test made there, as the copy's owner would have
      ASSERT_EQ(lchown(published.c_str(), kNobody, kNobody), 0);
      if (fs::is_directory(fs::symlink_status(published))) {
        for (const auto& entry : fs::recursive_directory_iterator(published)) {
          ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
        }
      }
    }

    const Outcome after = run({"print"});
    EXPECT_EQ(after.exit_code(), 0) << after.err;
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(exe_directory(after), published.string());
    struct stat fresh;
    ASSERT_EQ(stat(published.c_str(), &fresh), 0);
    EXPECT_TRUE(S_ISDIR(fresh.st_mode));
    EXPECT_NE(fresh.st_ino, damaged.st_ino) << "not run from a fresh copy";
    // The damaged copy, set aside, is gone by the time a run waits for its
    // program; the fresh one is used as it is.
    hold_and_inspect([&] { EXPECT_EQ(root_entries(), std::vector<std::string>{published.filename().string()}); });
    struct stat used;
    ASSERT_EQ(stat(published.c_str(), &used), 0);
    EXPECT_EQ(used.st_ino, fresh.st_ino);
    EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.is_directory() && !entry.is_symlink()) writable(entry.path());
    }
  }
}

// After a crash the data of a copy may not have reached the disk with its
// metadata: the first run of a later boot reads every file through once,
// and records the boot.
TEST_P(CacheTest, TheFirstRunOfAnotherBootReadsTheCopyThroughOnce) {
  ASSERT_EQ(run().exit_code(), 0);
  const fs::path boot_file = copy() / ".torvel-onefile-boot";
  const std::string this_boot = read_file("/proc/sys/kernel/random/boot_id").substr(0, 36);
  // The boot, then the top's change time once the copy was in place.
  EXPECT_EQ(read_file(boot_file).substr(0, 36), this_boot);
  EXPECT_EQ(read_file(boot_file).size(), 36u + 16u);
  std::fstream(boot_file, std::ios::in | std::ios::out) << "00000000-0000-0000-0000-000000000000";
  const Outcome after_boot = run();
  EXPECT_EQ(after_boot.exit_code(), 0) << after_boot.err;
  EXPECT_EQ(exe_directory(after_boot), copy().string());
  EXPECT_EQ(read_file(boot_file).substr(0, 36), this_boot);
  EXPECT_EQ(root_entries().size(), 1u);
}

TEST_P(CacheTest, ADamagedCopyAnotherRunHoldsIsLeftAndThisRunUnpacksBelowTemp) {
  ASSERT_EQ(run().exit_code(), 0);
  const fs::path published = copy();
  writable(published / "lib");
  fs::remove(published / "lib/data.txt");
  // A shared lock on the copy, as a running program holds it.
  const int held = open(published.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  const Outcome outcome = run();
  close(held);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_TRUE(exe_directory(outcome).starts_with(sandbox_.tmpdir().string())) << outcome.out;
  EXPECT_EQ(root_entries(), std::vector<std::string>{published.filename().string()});
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_P(CacheTest, RacingFirstRunsAllSucceedAndLeaveOneCopy) {
  constexpr int kRuns = 8;
  std::vector<Outcome> outcomes(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) threads.emplace_back([&, i] { outcomes[i] = run(); });
  for (std::thread& thread : threads) thread.join();
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("busy"), std::string::npos) << outcome.err;
    EXPECT_EQ(exe_directory(outcome), copy().string());
  }
  EXPECT_EQ(root_entries().size(), 1u) << ::testing::PrintToString(root_entries());
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_P(CacheTest, ANewVersionGetsItsOwnCopyAndTheOldGoesOnceUnused) {
  fs::path newer = packed_test_app({{"lib/data.txt", "data, version 2\n"}}, {"--cache"});
  if (as_nobody_) {
    fs::copy_file(newer, sandbox_ / "app2");
    newer = sandbox_ / "app2";
  }
  ASSERT_EQ(run().exit_code(), 0);
  const std::string old_copy = copy().filename().string();
  hold_and_inspect([&] {
    // The old version still runs: its copy stays.
    RunOptions options = run_options();
    options.arguments = {"print"};
    const Outcome outcome = run_program(newer, options);
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    const auto entries = root_entries();
    EXPECT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
    EXPECT_NE(std::find(entries.begin(), entries.end(), old_copy), entries.end());
    EXPECT_NE(exe_directory(outcome), (root() / old_copy).string());
  });
  hold_and_inspect([&] {
    const auto entries = root_entries();
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    EXPECT_NE(entries[0], old_copy);
  }, newer);
}

// What a first run killed while it unpacked leaves: its private directory
// and lock file, reclaimed once old and unlocked; without a lock file,
// never.
TEST_P(CacheTest, APrivateDirectoryOfADeadFirstRunIsReclaimedOnceOld) {
  ASSERT_EQ(run().exit_code(), 0);
  const std::string name = copy().filename().string();
  const fs::path partial = root() / ("." + name + ".partial.onefile_4242_000001_AAAAAAAAAAA");
  const fs::path unlocked = root() / ("." + name + ".partial.onefile_4243_000001_BBBBBBBBBBB");
  for (const fs::path& directory : {partial, unlocked}) {
    write_file(directory / "bin/app", "x", 0555);
    fs::permissions(directory / "bin", fs::perms(0555));
  }
  write_file(partial.string() + ".lock", "");
  if (as_nobody_) {
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
  }
  const auto planted = root_entries();
  hold_and_inspect([&] { EXPECT_EQ(root_entries(), planted) << "young: kept"; });
  make_old(partial.string() + ".lock");
  make_old(unlocked);
  hold_and_inspect([&] {
    EXPECT_EQ(root_entries(), (std::vector<std::string>{unlocked.filename().string(), name}));
  });
  EXPECT_EQ(run().exit_code(), 0);
}

// A first run killed with SIGKILL while it unpacks: strace holds it
// stopped after its first fchmod, so the kill lands in its private
// directory for certain. Nothing is published; the next run succeeds; the
// directory stays while young and goes once old.
TEST_P(CacheTest, AFirstRunKilledWhileUnpackingLeavesNothingTheNextRunsTrip) {
  const fs::path trace = sandbox_ / "trace";
  RunOptions options = run_options();
  // strace runs as root and traces the run that becomes the user.
  std::vector<std::string> wrapper = strace_stop_at("fchmod", 1, trace);
  wrapper.insert(wrapper.end(), options.wrapper.begin(), options.wrapper.end());
  options.wrapper = wrapper;
  options.environment.insert(without_leak_check());
  fs::path partial;
  options.on_start = [&](pid_t tracer) {
    const int launcher = wait_until_stopped(tracer, trace);
    ASSERT_GE(launcher, 0) << "never stopped while unpacking";
    for (const std::string& name : root_entries()) {
      if (name.starts_with(".app-") && !name.ends_with(".lock")) partial = root() / name;
    }
    send_signal(launcher, SIGKILL);
    close(launcher);
  };
  const Outcome killed = run_program(launcher_, options);
  ASSERT_EQ(killed.signal(), SIGKILL);
  ASSERT_FALSE(partial.empty()) << "no private directory while unpacking";
  EXPECT_FALSE(fs::is_empty(partial)) << "held before anything was unpacked";
  const auto left = root_entries();
  EXPECT_EQ(left, (std::vector<std::string>{partial.filename().string(), partial.filename().string() + ".lock"}));

  const Outcome next = run();
  EXPECT_EQ(next.exit_code(), 0) << next.err;
  EXPECT_EQ(exe_directory(next), copy().string());
  EXPECT_TRUE(fs::exists(partial)) << "young: kept";
  make_old(partial.string() + ".lock");
  hold_and_inspect([&] { EXPECT_EQ(root_entries(), std::vector<std::string>{copy().filename().string()}); });
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

// A run notes its copy's last use beside the copy, never in it, at most
// once a day: a last-use file younger than a day is left as it is, change
// time and all, and nothing in the root changes; none, one a day old or
// one ahead of the clock (a clock put back), and the run makes it now's.
TEST_P(CacheTest, ARunNotesItsCopysUseAtMostOnceADay) {
  ASSERT_EQ(run().exit_code(), 0);
  const std::string own_copy = copy().filename().string();
  const fs::path used = used_file(own_copy);
  struct Row {
    const char* what;
    std::optional<int> seconds_ago;  // none: no last-use file
    bool written;
  };
  const Row rows[] = {
      {"none", std::nullopt, true},
      {"an hour old", 3600, false},
      {"23 hours old", 23 * 3600, false},
      {"25 hours old", 25 * 3600, true},
      {"a day ahead of the clock", -kDay, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(used);
    if (row.seconds_ago) plant_file(used, *row.seconds_ago);
    plant_file(stamp(), 0);  // no pass due: nothing else is written
    const struct stat root_before = status_of(root());
    const struct stat top_before = status_of(copy());
    struct stat used_before = {};
    if (row.seconds_ago) used_before = status_of(used);

    const Outcome outcome = run({"exit", "0"});
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(same_time(status_of(copy()).st_ctim, top_before.st_ctim)) << "written in the copy";
    const struct stat used_after = status_of(used);
    EXPECT_TRUE(S_ISREG(used_after.st_mode));
    EXPECT_EQ(used_after.st_mode & 07777, 0600u);
    EXPECT_EQ(used_after.st_uid, as_nobody_ ? kNobody : geteuid());
    if (row.written) {
      EXPECT_TRUE(modified_just_now(used));
    } else {
      EXPECT_TRUE(same_time(used_after.st_mtim, used_before.st_mtim)) << "touched";
      EXPECT_TRUE(same_time(used_after.st_ctim, used_before.st_ctim)) << "its metadata written";
      const struct stat root_after = status_of(root());
      EXPECT_TRUE(same_time(root_after.st_mtim, root_before.st_mtim)) << "an entry made or removed in the root";
    }
  }
}

// Once a day a run goes through the cache root while its program runs and
// removes this user's copies of any name that nobody used for more than 30
// days (the default), with their last-use files; a copy in use, this run's
// own, another user's, and a name that is not a copy's stay. A copy of a
// launcher that keeps no last-use file counts as used when its top last
// changed, which nobody can set back: the unit tests move the pass's clock
// on for that rule instead.
TEST_P(CacheTest, CopiesNobodyUsedForThirtyDaysArePrunedWhileAProgramRuns) {
  ASSERT_EQ(run().exit_code(), 0);
  const std::string own_copy = copy().filename().string();
  fs::remove(stamp());  // the first run's pass
  plant_file(used_file(own_copy), 31 * kDay);
  const uid_t other_user = as_nobody_ ? 0 : kNobody;
  const std::string aside = ".cut-" + digest('6') + ".damaged.onefile_4242_000001_AAAAAAAAAAA";
  struct Row {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> names;  // all kept or all gone
    bool kept;
    bool needs_root = false;
  };
  const Row rows[] = {
      {"another name's copy last used 31 days ago", [&] { plant_copy("gone-" + digest('1'), 31); },
       {"gone-" + digest('1'), ".gone-" + digest('1') + ".used"}, false},
      {"another name's copy last used 29 days ago", [&] { plant_copy("kept-" + digest('2'), 29); },
       {"kept-" + digest('2'), ".kept-" + digest('2') + ".used"}, true},
      {"a copy without a last-use file, its top made now", [&] { plant_copy("older-" + digest('3'), std::nullopt); },
       {"older-" + digest('3')}, true},
      {"a copy in use, last used 31 days ago", [&] { plant_copy("held-" + digest('4'), 31); },
       {"held-" + digest('4'), ".held-" + digest('4') + ".used"}, true},
      {"another user's copy, last used 31 days ago",
       [&] {
         plant_copy("theirs-" + digest('5'), 31);
         for (const auto& entry : fs::recursive_directory_iterator(root() / ("theirs-" + digest('5')))) {
           ASSERT_EQ(lchown(entry.path().c_str(), other_user, other_user), 0);
         }
         ASSERT_EQ(lchown((root() / ("theirs-" + digest('5'))).c_str(), other_user, other_user), 0);
       },
       {"theirs-" + digest('5')}, true, true},
      {"a digest a digit short", [&] { plant_copy("short-" + std::string(31, '7'), 31); },
       {"short-" + std::string(31, '7')}, true},
      {"an upper-case digest", [&] { plant_copy("upper-" + std::string(32, 'A'), 31); },
       {"upper-" + std::string(32, 'A')}, true},
      {"a last-use file 31 days old whose copy is gone", [&] { plant_file(used_file("orphan-" + digest('8')), 31 * kDay); },
       {".orphan-" + digest('8') + ".used"}, false},
      {"a last-use file 29 days old whose copy is gone", [&] { plant_file(used_file("young-" + digest('9')), 29 * kDay); },
       {".young-" + digest('9') + ".used"}, true},
      {"another name's copy set aside by a removal cut short",
       [&] {
         write_file(root() / aside / "bin/app", "x", 0555);
         fs::permissions(root() / aside / "bin", fs::perms(0555));
         own(root() / aside);
       },
       {aside}, false},
      {"this run's own copy, last used 31 days ago", [] {}, {own_copy}, true},
  };
  for (const Row& row : rows) {
    if (row.needs_root && geteuid() != 0) continue;
    row.plant();
  }
  // A shared lock on a copy, as its running program holds it.
  const int held = open((root() / ("held-" + digest('4'))).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  hold_and_inspect([&] {
    for (const Row& row : rows) {
      if (row.needs_root && geteuid() != 0) continue;
      SCOPED_TRACE(row.what);
      for (const std::string& name : row.names) {
        EXPECT_EQ(fs::exists(fs::symlink_status(root() / name)), row.kept) << name;
      }
    }
    EXPECT_TRUE(modified_just_now(used_file(own_copy))) << "this run's use not noted";
    EXPECT_TRUE(fs::exists(stamp())) << "a whole pass left no stamp";
    EXPECT_TRUE(modified_just_now(stamp()));
  });
  close(held);
  EXPECT_EQ(run().exit_code(), 0);
}

// The days are the packer's choice: a launcher packed with
// --cache-keep-days 1 removes a copy nobody used for two days, one packed
// with 0 keeps every copy and never looks for a stamp.
TEST_P(CacheTest, TheKeepDaysPackedWithTheLauncherDecide) {
  ASSERT_EQ(run().exit_code(), 0);  // the root, made as the user
  struct Row {
    const char* days;
    bool kept;
  };
  for (const Row& row : {Row{"1", false}, Row{"0", true}}) {
    SCOPED_TRACE(std::string("--cache-keep-days ") + row.days);
    fs::path launcher = packed_test_app({{"lib/data.txt", "kept " + std::string(row.days) + "\n"}},
                                        {"--cache", "--cache-keep-days", row.days});
    if (as_nobody_) {
      const fs::path copied = sandbox_ / ("app-" + std::string(row.days));
      fs::copy_file(launcher, copied);
      fs::permissions(copied, fs::perms(0755));
      launcher = copied;
    }
    const std::string unused = "unused-" + digest('1');
    plant_copy(unused, 2);
    fs::remove(stamp());
    hold_and_inspect([&] {
      EXPECT_EQ(fs::exists(root() / unused), row.kept);
      EXPECT_EQ(fs::exists(stamp()), !row.kept) << "a pass that never runs leaves no stamp";
    }, launcher);
    fs::remove_all(root() / unused);
    fs::remove(used_file(unused));
  }
}

// At most one pass a day per cache root: the stamp of the last pass that
// went through the whole root is looked at first, and a pass that goes
// through sets it to now.
TEST_P(CacheTest, APassRunsOnlyOnceTheLastWholePassIsADayOld) {
  ASSERT_EQ(run().exit_code(), 0);
  const std::string unused = "unused-" + digest('1');
  struct Row {
    const char* what;
    std::optional<int> seconds_ago;  // of the stamp; none: no stamp
    bool pass;
  };
  const Row rows[] = {
      {"no stamp", std::nullopt, true},
      {"a stamp 23 hours old", 23 * 3600, false},
      {"a stamp 25 hours old", 25 * 3600, true},
      {"a stamp a day ahead of the clock", -kDay, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!fs::exists(root() / unused)) plant_copy(unused, 31);
    fs::remove(stamp());
    if (row.seconds_ago) plant_file(stamp(), *row.seconds_ago);
    const struct timespec stamped = row.seconds_ago ? status_of(stamp()).st_mtim : timespec{};
    hold_and_inspect([&] {
      EXPECT_EQ(fs::exists(root() / unused), !row.pass);
      ASSERT_TRUE(fs::exists(stamp()));
      if (row.pass) {
        EXPECT_TRUE(modified_just_now(stamp()));
      } else {
        EXPECT_TRUE(same_time(status_of(stamp()).st_mtim, stamped)) << "the stamp moved without a pass";
      }
    });
  }
}

// A pass the program's end cuts short leaves the stamp as it was, so the
// next run goes through the root again. strace stops the launcher at its
// first poll of the program, which the test lets end before letting the
// launcher go on.
TEST_P(CacheTest, APassCutShortByTheProgramsEndLeavesTheStampForTheNextRun) {
  ASSERT_EQ(run().exit_code(), 0);
  fs::remove(stamp());
  const std::string unused = "unused-" + digest('1');
  plant_copy(unused, 31);
  const fs::path trace = sandbox_ / "trace";
  RunOptions options = run_options();
  options.arguments = {"exit", "0"};
  // strace runs as root and traces the run that becomes the user.
  std::vector<std::string> wrapper = strace_stop_at("rt_sigtimedwait", 1, trace);
  wrapper.insert(wrapper.end(), options.wrapper.begin(), options.wrapper.end());
  options.wrapper = wrapper;
  options.environment.insert(without_leak_check());
  options.on_start = [&](pid_t tracer) {
    const int launcher = wait_until_stopped(tracer, trace);
    ASSERT_GE(launcher, 0) << "never stopped at its first poll";
    const pid_t launcher_pid = first_child(tracer);
    EXPECT_TRUE(eventually([&] { return process_state(first_child(launcher_pid)) == 'Z'; }))
        << "the program never ended";
    send_signal(launcher, SIGCONT);
    close(launcher);
  };
  const Outcome outcome = run_program(launcher_, options);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_FALSE(fs::exists(stamp())) << "a pass cut short set the stamp";
  EXPECT_TRUE(fs::exists(root() / unused));
  hold_and_inspect([&] {
    EXPECT_FALSE(fs::exists(root() / unused));
    EXPECT_TRUE(fs::exists(stamp()));
  });
}

INSTANTIATE_TEST_SUITE_P(User, CacheTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("AsNobody") : std::string("AsThisUser");
});

// An unsafe root is never written into: the run unpacks below TMPDIR and
// says why in one line.
TEST(CacheRootTest, AnUnsafeRootIsNeverWrittenInto) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& cache)> prepare;
    Environment environment;  // beyond XDG_CACHE_HOME
    std::string notice;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"others may write",
       [](const fs::path& c) {
         fs::create_directories(c / "torvel-onefile");
         fs::permissions(c / "torvel-onefile", fs::perms(0707));
       },
       {}, "/cache/torvel-onefile' may be written into by others and is not sticky"},
      {"a parent others may write into",
       [](const fs::path& c) { fs::permissions(c, fs::perms(0777)); },
       {}, "/cache' may be written into by others and is not sticky"},
      {"a sticky parent of another user's",
       [](const fs::path& c) {
         fs::permissions(c, fs::perms(01777));
         EXPECT_EQ(chown(c.c_str(), kNobody, kNobody), 0);
       },
       {}, "/cache' belongs to another user", true},
      {"a link",
       [](const fs::path& c) {
         fs::create_directories(c / "elsewhere");
         fs::create_directory_symlink(c / "elsewhere", c / "torvel-onefile");
       },
       {}, "it is not a directory of this user's own"},
      {"another user's",
       [](const fs::path& c) {
         fs::create_directories(c / "torvel-onefile");
         fs::permissions(c / "torvel-onefile", fs::perms(0700));
         EXPECT_EQ(chown((c / "torvel-onefile").c_str(), kNobody, kNobody), 0);
       },
       {}, "/cache/torvel-onefile' belongs to another user", true},
      {"a relative HOME", [](const fs::path&) {}, {{"XDG_CACHE_HOME", ""}, {"HOME", "relative"}},
       "Notice, not caching: HOME is empty or not an absolute path; unpacking below the temporary directory.\n"},
      {"an empty HOME", [](const fs::path&) {}, {{"XDG_CACHE_HOME", ""}, {"HOME", ""}},
       "Notice, not caching: HOME is empty or not an absolute path; unpacking below the temporary directory.\n"},
  };
  const fs::path launcher = packed_test_app({{"lib/data.txt", "data\n"}, {"lib/deep/more.txt", "more\n"}}, {"--cache"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    Sandbox sandbox;
    const fs::path cache = sandbox / "cache";
    fs::create_directories(cache);
    c.prepare(cache);
    const auto before = list_tree(sandbox.path());
    RunOptions options{.arguments = {"print"}, .tmpdir = sandbox.tmpdir(),
                       .working_directory = sandbox.path()};
    options.environment = {{"XDG_CACHE_HOME", cache.string()}};
    for (const auto& [name, value] : c.environment) options.environment[name] = value;
    const Outcome outcome = run_program(launcher, options);
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_TRUE(program_directory(outcome.out).starts_with(sandbox.tmpdir().string())) << outcome.out;
    EXPECT_NE(outcome.err.find("Notice, not caching: "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.notice), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(list_tree(sandbox.path()), before) << "written into";
  }
}

// A user with no password entry and no HOME has no cache root: the run
// unpacks below TMPDIR and says so.
TEST(CacheRootTest, NoHomeAndNoPasswordEntryFallsBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
  constexpr uid_t kUnlisted = 54321;
  ASSERT_EQ(getpwuid(kUnlisted), nullptr);
  Sandbox sandbox;
  fs::permissions(sandbox.path(), fs::perms(0755));
  fs::permissions(sandbox.tmpdir(), fs::perms(01777));
  const fs::path launcher = sandbox / "app";
  fs::copy_file(packed_test_app({{"lib/data.txt", "data\n"}, {"lib/deep/more.txt", "more\n"}}, {"--cache"}), launcher);
  fs::permissions(launcher, fs::perms(0755));
  RunOptions options{.arguments = {"print"}, .tmpdir = sandbox.tmpdir(), .working_directory = sandbox.path()};
  options.environment = {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}};
  options.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUnlisted),
                     "--regid=" + std::to_string(kUnlisted), "--clear-groups"};
  const Outcome outcome = run_program(launcher, options);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_TRUE(program_directory(outcome.out).starts_with(sandbox.tmpdir().string())) << outcome.out;
  EXPECT_NE(outcome.err.find("Notice, not caching: "), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err,
            "Notice, not caching: there is no home directory to keep a cache in; unpacking below the temporary "
            "directory.\n");
  EXPECT_EQ(sandbox.leftovers(), std::vector<std::string>{});
}

}  // namespace
