// Nobody else's program runs as this user: a launcher writes into, and runs
// from, only directories that nobody but this user and root can change, from
// "/" down. A temporary directory that fails stops a run that would write
// below it, before anything is written; a warm cached run, which writes
// nothing there, runs and leaves it alone. The password and group files the
// group rule reads are the test's own, bound over the system's in a mount
// namespace.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

constexpr gid_t kSharedGroup = 4242;  // has another member

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "other users' directories, and the mount namespace, need root";
    write_file(sandbox_ / "etc/passwd",
               "root:x:0:0:root:/root:/bin/sh\nother:x:48151:" + std::to_string(kSharedGroup) + "::/:/bin/false\n");
    // Group 0 is root's private group: its primary group, named like it,
    // with no other member and nobody else's primary group.
    write_file(sandbox_ / "etc/group", "root:x:0:\nshared:x:" + std::to_string(kSharedGroup) + ":\n");
    space_ = std::make_unique<MountNamespace>([&] {
      bind_mount(sandbox_ / "etc/passwd", "/etc/passwd");
      bind_mount(sandbox_ / "etc/group", "/etc/group");
    });
    ASSERT_EQ(space_->error(), "");
  }

  Outcome run_with_tmpdir(const fs::path& launcher, const fs::path& tmpdir, const fs::path& working = {}) {
    RunOptions options{.arguments = {"print"}, .tmpdir = tmpdir};
    options.environment = {{"XDG_CACHE_HOME", (sandbox_ / "cache").string()}};
    // Joining the namespace moves to its root: the working directory after.
    options.in_child = [&] {
      space_->enter();
      if (!working.empty() && chdir(working.c_str()) != 0) _exit(121);
    };
    return run_program(launcher, options);
  }

  Sandbox sandbox_;
  std::unique_ptr<MountNamespace> space_;
};

TEST_F(TrustTest, ATemporaryDirectoryOthersCanChangeStopsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& base)> prepare;  // base/t is TMPDIR, base/t/.. its parent
    std::string tmpdir = "t";                           // below base, or relative to base
    std::string failing = "t";                          // the directory the message names, below base
    std::string reason;                                 // empty: the run goes ahead
  };
  const auto directory = [](const fs::path& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(path);
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    fs::permissions(path, fs::perms(mode));
  };
  const auto repeated = [](const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
  };
  const Case cases[] = {
      {"root's, sticky, open to all, like /tmp", [&](const fs::path& b) { directory(b / "t", 01777); }},
      {"root's, open to all, not sticky", [&](const fs::path& b) { directory(b / "t", 0777); }, "t", "t",
       "may be written into by others and is not sticky"},
      {"sticky, open to all, another user's",
       [&](const fs::path& b) { directory(b / "t", 01777, kNobody, kNogroup); }, "t", "t",
       "belongs to another user"},
      {"below a directory open to all", [&](const fs::path& b) {
         directory(b / "open", 0777);
         directory(b / "open/t", 0700);
       },
       "open/t", "open", "may be written into by others and is not sticky"},
      {"its group may write, and the group has another member",
       [&](const fs::path& b) { directory(b / "t", 0770, 0, kSharedGroup); }, "t", "t",
       "may be written into by its group, which is not this user's private group"},
      {"its group may write, root's private group",
       [&](const fs::path& b) { directory(b / "t", 0770, 0, 0); }},
      {"another user's link in a sticky directory", [&](const fs::path& b) {
         directory(b / "safe", 0700);
         directory(b / "sticky", 01777);
         make_symlink((b / "safe").string(), b / "sticky/link");
         EXPECT_EQ(lchown((b / "sticky/link").c_str(), kNobody, kNogroup), 0);
       },
       "sticky/link", "sticky/link",
       "is a symbolic link in a sticky directory that another user owns and may replace"},
      {"root's link in a sticky directory", [&](const fs::path& b) {
         directory(b / "safe", 0700);
         directory(b / "sticky", 01777);
         make_symlink((b / "safe").string(), b / "sticky/link");
       },
       "sticky/link"},
      {"a missing directory, then .. into a directory open to all", [&](const fs::path& b) {
         directory(b / "open", 0777);
       },
       "missing/../open", "open", "may be written into by others and is not sticky"},
      {"a link whose target and what follows it are longer than a path may be", [&](const fs::path& b) {
         // The kernel follows it: the target fits, and so does the path.
         directory(b / "safe", 0700);
         make_symlink((b / "safe").string() + std::string(2000, '/'), b / "link");
       },
       "link" + repeated("/.", 1100),
       "link", "cannot be examined: File name too long"},
      {"reached through a link in a directory open to all", [&](const fs::path& b) {
         directory(b / "safe", 0700);
         directory(b / "open", 0777);
         make_symlink((b / "safe").string(), b / "open/link");
       },
       "open/link", "open", "may be written into by others and is not sticky"},
      {"a link to a directory open to all", [&](const fs::path& b) {
         directory(b / "open", 0777);
         make_symlink((b / "open").string(), b / "link");
       },
       "link", "open", "may be written into by others and is not sticky"},
      {"relative, below a working directory open to all", [&](const fs::path& b) {
         directory(b / "work", 0777);
         directory(b / "work/t", 0700);
       },
       "t", "work", "may be written into by others and is not sticky"},
  };
  const fs::path launcher = packed_test_app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = sandbox_ / "case";
    fs::remove_all(base);
    fs::create_directories(base);
    c.prepare(base);
    const bool relative = std::string(c.what).starts_with("relative");
    const auto before = listing(base);
    const Outcome outcome = relative ? run_with_tmpdir(launcher, c.tmpdir, base / "work")
                                     : run_with_tmpdir(launcher, base / c.tmpdir);
    if (c.reason.empty()) {
      EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    const std::string shown_tmpdir = relative ? c.tmpdir : (base / c.tmpdir).string();
    EXPECT_EQ(outcome.exit_code(), 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error, '" + shown_tmpdir + "' is not safe to unpack into: '" + (base / c.failing).string() +
                               "' " + c.reason + ".\n");
    EXPECT_EQ(listing(base), before) << "written below it";
  }
}

// A warm cached run writes nothing below TMPDIR: it runs, and leaves a
// temporary directory it cannot trust unswept.
TEST_F(TrustTest, AWarmCachedRunRunsAndLeavesAnUntrustedTemporaryDirectoryAlone) {
  const fs::path launcher = packed_test_app({}, {"--cache"});
  const fs::path safe = sandbox_ / "safe";
  fs::create_directories(safe);
  ASSERT_EQ(run_with_tmpdir(launcher, safe).exit_code(), 0);  // the copy, made
  const fs::path open = sandbox_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  plant_leftover(open, "onefile_4242_000001_AAAAAAAAAAA");
  const auto before = listing(open);
  const Outcome warm = run_with_tmpdir(launcher, open);
  EXPECT_EQ(warm.exit_code(), 0) << warm.err;
  EXPECT_EQ(warm.err, "");
  EXPECT_TRUE(program_directory(warm.out).starts_with((sandbox_ / "cache/torvel-onefile/app-").string())) << warm.out;
  EXPECT_EQ(listing(open), before) << "swept a directory it cannot trust";
}

}  // namespace
