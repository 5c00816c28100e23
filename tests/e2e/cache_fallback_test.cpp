// A cached launcher never fails where an uncached one would run: a cache
// root mounted noexec or read-only, or without room for the copy even after
// what earlier runs left there is swept, sends the run below TMPDIR with one
// notice line. A first run stopped while it seals its copy leaves nothing;
// a read-only root is not gone through to prune it.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

class CacheFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "file systems in a private mount namespace need root";
    cache_ = sandbox_ / "cache";
    fs::create_directories(cache_);
  }

  fs::path root() const { return cache_ / "torvel-onefile"; }

  Outcome run(const fs::path& launcher, const MountNamespace& space) {
    RunOptions options{.arguments = {"print"}, .tmpdir = sandbox_.tmpdir()};
    options.environment = {{"XDG_CACHE_HOME", cache_.string()}};
    options.in_child = [&] { space.enter(); };
    return run_program(launcher, options);
  }

  std::string notice(const std::string& reason) const {
    return "Notice, not caching: '" + root().string() + "' is not used, as " + reason +
           "; unpacking below the temporary directory.\n";
  }

  void expect_ran_below_tmpdir(const Outcome& outcome, const std::string& reason) {
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, notice(reason));
    EXPECT_TRUE(program_directory(outcome.out).starts_with(sandbox_.tmpdir().string())) << outcome.out;
    EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
  }

  Sandbox sandbox_;
  fs::path cache_;
};

TEST_F(CacheFallbackTest, ANoexecOrReadOnlyRootSendsTheRunBelowTmpdir) {
  const fs::path launcher = packed_test_app({}, {"--cache"});
  {
    SCOPED_TRACE("noexec");
    MountNamespace space([&] { mount_tmpfs(cache_, "size=16m", MS_NOEXEC); });
    ASSERT_EQ(space.error(), "");
    expect_ran_below_tmpdir(run(launcher, space),
                            "it is on a file system mounted noexec, from which no program can be started");
  }
  {
    SCOPED_TRACE("read-only, the root made before");
    MountNamespace space([&] {
      mount_tmpfs(cache_, "size=1m");
      fs::create_directories(root());
      fs::permissions(root(), fs::perms(0700));
      if (mount(nullptr, cache_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        throw std::runtime_error("remount read-only");
      }
    });
    ASSERT_EQ(space.error(), "");
    expect_ran_below_tmpdir(run(launcher, space), "it is on a read-only file system");
  }
  {
    SCOPED_TRACE("read-only, no root");
    MountNamespace space([&] { mount_tmpfs(cache_, "size=1m", MS_RDONLY); });
    ASSERT_EQ(space.error(), "");
    expect_ran_below_tmpdir(run(launcher, space), "it cannot be made or opened");
  }
}

// An old version's copy fills the root: it goes, and the new version's
// copy takes its place. A root that cannot hold the copy at all is left as
// it was.
TEST_F(CacheFallbackTest, AFullRootIsSweptOnceThenLeftForTmpdir) {
  // Each copy holds half a megabyte beside the test program, whatever size
  // the build gives that program.
  const std::string filler(512 * 1024, 'x');
  const fs::path old_version = packed_test_app({{"version", "1"}, {"filler", filler}}, {"--cache", "--name", "app"});
  const fs::path new_version = packed_test_app({{"version", "2"}, {"filler", filler}}, {"--cache", "--name", "app"});
  {
    SCOPED_TRACE("room for one copy");
    // One copy (the test program, the filler and a few small files) fits;
    // two do not.
    const std::uintmax_t room = fs::file_size(test_app_path()) + filler.size() * 3 / 2 + 64 * 1024;
    MountNamespace space([&] { mount_tmpfs(cache_, "size=" + std::to_string(room)); });
    ASSERT_EQ(space.error(), "");
    const Outcome first = run(old_version, space);
    ASSERT_EQ(first.exit_code(), 0) << first.err;
    ASSERT_EQ(first.err, "");
    const Outcome second = run(new_version, space);
    EXPECT_EQ(second.exit_code(), 0) << second.err;
    EXPECT_EQ(second.err, "");
    const std::string ran_in = program_directory(second.out);
    EXPECT_TRUE(ran_in.starts_with(root().string() + "/app-")) << second.out;
    const std::vector<std::string> copies = cache_root_entries(space.inside(root()));
    ASSERT_EQ(copies.size(), 1u);
    // Two copies do not fit: without the sweep the run would have said so.
    EXPECT_EQ(ran_in, (root() / copies[0]).string()) << "the old copy stayed";
  }
  {
    SCOPED_TRACE("no room for any copy");
    MountNamespace space([&] { mount_tmpfs(cache_, "size=64k"); });
    ASSERT_EQ(space.error(), "");
    expect_ran_below_tmpdir(run(new_version, space), "it has no room for the copy (No space left on device)");
    EXPECT_EQ(listing(space.inside(root())), std::vector<std::string>{});
  }
}

// A stop signal while the first run seals its copy (its write bits going)
// removes the copy whatever bits it has, as a failure would: an ordinary
// user cannot remove what has no write bits without giving them back.
TEST_F(CacheFallbackTest, AStopWhileTheCopyIsSealedLeavesNothing) {
  if (sanitized_build()) GTEST_SKIP() << "strace and the sanitizers' run time do not mix here";
  const fs::path launcher = packed_test_app({{"lib/a/one", "1"}, {"lib/a/two", "2"}}, {"--cache"});
  fs::permissions(sandbox_.path(), fs::perms(0755));
  ASSERT_EQ(chown(cache_.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(chown(sandbox_.tmpdir().c_str(), kNobody, kNogroup), 0);
  const fs::path traces = sandbox_ / "traces";
  fs::create_directories(traces);
  ASSERT_EQ(chown(traces.c_str(), kNobody, kNogroup), 0);
  for (int count : {1, 3, 5}) {
    SCOPED_TRACE("SIGTERM after fchmodat number " + std::to_string(count));
    const fs::path trace = traces / std::to_string(count);
    RunOptions options{.arguments = {"print"}, .tmpdir = sandbox_.tmpdir()};
    options.environment = {{"XDG_CACHE_HOME", cache_.string()}, {"HOME", cache_.string()}};
    options.environment.insert(without_leak_check());
    options.wrapper = strace_signal_at("fchmodat", count, "TERM", trace);
    options.in_child = [] { become(kNobody, kNogroup); };
    const Outcome outcome = run_program(launcher, options);
    ASSERT_TRUE(trace_shows_injected(trace, "TERM")) << read_file(trace);
    EXPECT_EQ(outcome.signal(), SIGTERM) << outcome.err;
    EXPECT_EQ(listing(root()), std::vector<std::string>{}) << "the copy, sealed in part, stayed";
    EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
  }
}

// A copy on a file system made read-only after it was made cannot take a
// later boot's record: the first run of that boot reads it through once
// and keeps the record below the temporary directory, so the next run of
// the boot trusts it as it is.
TEST_F(CacheFallbackTest, ACopyMadeReadOnlyIsReadThroughOnceABoot) {
  if (sanitized_build()) GTEST_SKIP() << "strace and the sanitizers' run time do not mix here";
  const fs::path launcher = packed_test_app({{"lib/a/one", "1"}, {"lib/a/two", "2"}}, {"--cache"});
  MountNamespace space([&] { mount_tmpfs(cache_, "size=16m"); });
  ASSERT_EQ(space.error(), "");
  ASSERT_EQ(run(launcher, space).exit_code(), 0);
  const std::vector<std::string> copies = cache_root_entries(space.inside(root()));
  ASSERT_EQ(copies.size(), 1u);
  const fs::path copy = space.inside(root()) / copies[0];
  // Another boot's record, then the file system read-only.
  std::fstream(copy / ".torvel-onefile-boot", std::ios::in | std::ios::out) << std::string(36, '0');
  RunOptions remount{.in_child = [&] {
    space.enter();
    if (mount(nullptr, cache_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(121);
  }};
  ASSERT_EQ(run_program("/bin/true", remount).exit_code(), 0);

  RunOptions options{.arguments = {"print"}, .tmpdir = sandbox_.tmpdir()};
  options.environment = {{"XDG_CACHE_HOME", cache_.string()}};
  options.in_child = [&] { space.enter(); };
  const int first = count_syscalls(launcher, options, "read");
  const fs::path kept = sandbox_.tmpdir() / (".torvel-onefile-" + std::to_string(geteuid()) + "-" +
                                             copy.filename().string() + ".boot");
  EXPECT_TRUE(fs::exists(kept)) << "no record of this boot";
  const int second = count_syscalls(launcher, options, "read");
  EXPECT_LT(second, first) << "read through again";
  const Outcome outcome = run(launcher, space);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(program_directory(outcome.out), (root() / copy.filename()).string());
}

// Nothing can go from a read-only root, and no stamp could say a pass went
// through it: a run there lists the root for the sweep alone, as when the
// last pass was an hour ago, rather than every run going through it.
TEST_F(CacheFallbackTest, ARunDoesNotGoThroughAReadOnlyRootToPruneIt) {
  if (sanitized_build()) GTEST_SKIP() << "strace and the sanitizers' run time do not mix here";
  const fs::path launcher = packed_test_app({}, {"--cache"});
  MountNamespace space([&] { mount_tmpfs(cache_, "size=16m"); });
  ASSERT_EQ(space.error(), "");
  ASSERT_EQ(run(launcher, space).exit_code(), 0);
  auto remount = [&](unsigned long flags) {
    RunOptions in_space{.in_child = [&, flags] {
      space.enter();
      if (mount(nullptr, cache_.c_str(), nullptr, MS_REMOUNT | flags, nullptr) != 0) _exit(121);
    }};
    ASSERT_EQ(run_program("/bin/true", in_space).exit_code(), 0);
  };
  const fs::path stamp = space.inside(root() / ".torvel-onefile-pruned");
  // A program that lasts until the launcher waits for it, swept and all.
  RunOptions options{.arguments = {"hold", "{READY}"}, .tmpdir = sandbox_.tmpdir()};
  options.environment = {{"XDG_CACHE_HOME", cache_.string()}};
  options.in_child = [&] { space.enter(); };
  options.on_ready = [](pid_t tracer) {
    const pid_t launcher = first_child(tracer);
    EXPECT_TRUE(eventually([&] { return is_waiting_for_child(launcher); }));
    kill(first_child(launcher), SIGTERM);
  };
  auto root_listings = [&](bool stamped_now) {
    remount(0);
    fs::remove(stamp);
    if (stamped_now) write_file(stamp, "", 0600);
    remount(MS_RDONLY);
    return count_syscalls(launcher, options, "getdents64", root().string());
  };
  const int pass_not_due = root_listings(true);
  EXPECT_GT(pass_not_due, 0) << "the sweep's listing not seen";
  EXPECT_EQ(root_listings(false), pass_not_due) << "went through a root nothing can go from";
}

// Two runs and one damaged copy: run A opened the copy and waits for its
// shared lock (held up by strace) while run B sets the copy aside and
// publishes a fresh one. A then finds what it opened damaged; it must not
// move the fresh copy, which its name now names, but check that one and
// run from it.
TEST_F(CacheFallbackTest, ARunNeverMovesACopyAnotherRunPublishedMeanwhile) {
  if (sanitized_build()) GTEST_SKIP() << "strace and the sanitizers' run time do not mix here";
  const fs::path launcher = packed_test_app({{"lib/data.txt", "data\n"}}, {"--cache"});
  RunOptions plain{.arguments = {"print"}, .tmpdir = sandbox_.tmpdir()};
  plain.environment = {{"XDG_CACHE_HOME", cache_.string()}};
  ASSERT_EQ(run_program(launcher, plain).exit_code(), 0);
  const std::vector<std::string> copies = cache_root_entries(root());
  ASSERT_EQ(copies.size(), 1u);
  const fs::path copy = root() / copies[0];
  fs::remove(copy / "lib/data.txt");  // damaged

  struct stat fresh = {};
  RunOptions held = plain;
  held.environment.insert(without_leak_check());
  held.wrapper = strace_injecting(sandbox_ / "trace", "flock", "flock:delay_enter=1500000:when=1");
  held.on_start = [&](pid_t tracer) {
    pid_t run_a = 0;
    EXPECT_TRUE(eventually([&] {
      run_a = first_child(tracer);
      return run_a > 0 && blocked_syscall(run_a) == SYS_flock;
    })) << "run A not held before its lock";
    const Outcome run_b = run_program(launcher, plain);
    EXPECT_EQ(run_b.exit_code(), 0) << run_b.err;
    EXPECT_EQ(stat(copy.c_str(), &fresh), 0) << "run B published no fresh copy";
  };
  const Outcome run_a = run_program(launcher, held);
  EXPECT_EQ(run_a.exit_code(), 0) << run_a.err;
  EXPECT_EQ(program_directory(run_a.out), copy.string());
  struct stat after;
  ASSERT_EQ(stat(copy.c_str(), &after), 0) << "the fresh copy was moved away";
  EXPECT_EQ(after.st_ino, fresh.st_ino) << "the fresh copy was replaced";
  EXPECT_TRUE(fs::exists(copy / "lib/data.txt"));
}

}  // namespace
