// What keeps a run's files its own: the per-run directory is made by the
// run itself with mode 0700, so a directory or link planted at its name is
// refused and other users cannot reach the files, whatever the umask gave
// them; and the removal never follows a link out of the tree, also when a
// directory is swapped for one while it runs.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

using Paths = std::vector<std::string>;

class SecurityTest : public ::testing::Test {
 protected:
  static const fs::path& app_launcher() { return packed_test_app({{"data/greeting", "hello\n"}}); }

  RunOptions options(mode_t mask = 022) {
    RunOptions options;
    options.tmpdir = sandbox_.tmpdir();
    options.in_child = [mask] {
      umask(mask);
      set_limit(RLIMIT_CORE, 0);
    };
    return options;
  }

  // A directory outside the tree, with content, for links to point at.
  fs::path make_victim() {
    fs::path victim = sandbox_.path() / "victim";
    write_file(victim / "keep", "keep");
    write_file(victim / "sub/keep", "keep");
    return victim;
  }

  void expect_victim_intact(const fs::path& victim) {
    EXPECT_EQ(listing(victim), (Paths{"keep", "sub/", "sub/keep"}));
  }

  // The launcher stopped by strace right after its first call of syscall.
  static RunOptions stopped_at(RunOptions options, const std::string& syscall, const fs::path& trace,
                               const std::function<void(pid_t launcher)>& while_stopped) {
    options.environment.insert(without_leak_check());
    fs::remove(trace);  // an earlier run's stop must not count
    options.wrapper = strace_signal_at(syscall, 1, "STOP", trace);
    options.on_start = [while_stopped, trace](pid_t tracer) {
      pid_t launcher = 0;
      // strace stops its child on its own before the exec: only a stop the
      // trace shows is ours.
      bool stopped = eventually([&] {
        launcher = first_child(tracer);
        char state = launcher > 0 ? process_state(launcher) : '?';
        return (state == 't' || state == 'T') &&
               read_file(trace).find("--- stopped by SIGSTOP ---") != std::string::npos;
      });
      EXPECT_TRUE(stopped) << "the launcher did not stop";
      if (stopped) while_stopped(launcher);
      if (launcher > 0) kill(launcher, SIGCONT);
    };
    return options;
  }

  Sandbox sandbox_;
};

// How each umask turns into modes is ExtractUmaskTest's table, in
// tests/unit. Here the whole launcher runs under a umask that none of 0,
// 022 and 077 would give the same modes for, so a launcher that set its
// own would show; and the directory is its user's, mode 0700.
TEST_F(SecurityTest, DirectoryIsPrivateAndFilesFollowTheUmask) {
  RunOptions run_options = options(002);
  run_options.arguments = {"modes", "bin", "bin/app", "data", "data/greeting"};
  Outcome outcome = run_program(app_launcher(), run_options);
  ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(outcome.out, ". 700 " + std::to_string(geteuid()) + "\nbin 700\nbin/app 765\ndata 700\ndata/greeting 664\n");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// A directory or link that is already at the run's name (planted while the
// launcher is held right after making its lock file) is never used.
TEST_F(SecurityTest, DirectoryPlantedAtTheRunsNameIsRefused) {
  fs::path victim = make_victim();
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& c : {Case{"a directory", false}, Case{"a link to a directory", true}}) {
    SCOPED_TRACE(c.name);
    fs::path planted;
    RunOptions run_options = stopped_at(options(), "flock", sandbox_.path() / "trace", [&](pid_t) {
      for (const auto& entry : fs::directory_iterator(sandbox_.tmpdir())) {
        if (entry.path().extension() == ".lock") planted = fs::path(entry.path()).replace_extension("");
      }
      ASSERT_FALSE(planted.empty()) << "no lock file";
      if (c.link) {
        fs::create_directory_symlink(victim, planted);
      } else {
        write_file(planted / "keep", "theirs");
      }
    });
    run_options.arguments = {"exit", "0"};
    Outcome outcome = run_program(app_launcher(), run_options);
    EXPECT_EQ(outcome.exit_code(), 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error, failed to open '" + planted.string() + "' for writing: File exists\n");
    // Nothing written into it, nothing removed from it; the lock file gone.
    EXPECT_EQ(listing(sandbox_.tmpdir()), c.link ? Paths{"RUN@"} : (Paths{"RUN/", "RUN/keep"}));
    if (!c.link) EXPECT_EQ(read_file(planted / "keep"), "theirs");
    expect_victim_intact(victim);
    fs::remove_all(planted);
  }
}

// Links to the victim, to a file in it, and up to the sandbox, which holds
// the victim and the run's own TMPDIR.
TEST_F(SecurityTest, RemovalNeverFollowsALinkOutOfTheTree) {
  fs::path victim = make_victim();
  fs::path launcher = link_block(block_of(test_app_stream()
                                              .link("absolute", victim.string())
                                              .link("deep/er/relative", "../../../../victim")
                                              .link("to-a-file", (victim / "keep").string())
                                              .link("nested/up", "../../..")
                                              .file(".dot", "x")
                                              .file("..dots/x", "y")
                                              .end()),
                                 sandbox_.path() / "links");
  ASSERT_TRUE(fs::exists(sandbox_.tmpdir() / "../victim/keep"));
  RunOptions run_options = options();
  run_options.arguments = {"exit", "0"};
  Outcome outcome = run_program(launcher, run_options);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  expect_victim_intact(victim);
}

// The removal is held after its first unlink; every directory of the tree
// that is still there is then moved away and replaced by a link to a
// directory outside. The removal goes on without following any of them.
TEST_F(SecurityTest, LinkSwappedInDuringTheRemovalIsNotFollowed) {
  fs::path victim = make_victim();
  EntryStream stream = test_app_stream();
  for (int i = 0; i < 8; ++i) {
    stream.file("d" + std::to_string(i) + "/f", "f");
    stream.file("d" + std::to_string(i) + "/sub/g", "g");
  }
  fs::path launcher = link_block(block_of(stream.end()), sandbox_.path() / "swapped");
  int swapped = 0;
  RunOptions run_options = stopped_at(options(), "unlinkat", sandbox_.path() / "trace", [&](pid_t) {
    for (const auto& run : fs::directory_iterator(sandbox_.tmpdir())) {
      if (!run.is_directory() || run.is_symlink()) continue;
      for (int i = 0; i < 8; ++i) {
        fs::path directory = run.path() / ("d" + std::to_string(i));
        if (!fs::is_directory(fs::symlink_status(directory))) continue;
        fs::rename(directory, sandbox_.path() / ("moved" + std::to_string(i)));
        fs::create_directory_symlink(victim, directory);
        ++swapped;
      }
    }
  });
  run_options.arguments = {"exit", "0"};
  Outcome outcome = run_program(launcher, run_options);
  EXPECT_GT(swapped, 0);
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  expect_victim_intact(victim);
  // Whatever the removal could not take is links and the tree's own
  // directories, never anything of the victim's.
  for (const std::string& path : listing(sandbox_.tmpdir())) {
    EXPECT_TRUE(path.back() == '/' || path.back() == '@' || path == "RUN.lock") << path;
  }
}

// The launcher writes names as its block gives them; what keeps a name from
// leaving the run directory is the packer, and verify for blocks made
// elsewhere. verify finds the block in a finished launcher and refuses it.
TEST_F(SecurityTest, VerifyRefusesLaunchersWhoseNamesWouldEscape) {
  struct Case {
    const char* name;
    const char* problem;
  };
  const Case cases[] = {
      {"/etc/escaped", "the name is absolute"},
      {"../escaped", "the name has a \"..\" component"},
      {"lib/../../escaped", "the name has a \"..\" component"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path launcher = link_block(block_of(test_app_stream().file(c.name, "x").end()),
                                   sandbox_.path() / ("escaping-" + std::to_string(index++)));
    RunOptions run_options;
    run_options.arguments = {"verify", launcher.string()};
    Outcome outcome = run_program(torvel_pack_program(), run_options);
    EXPECT_EQ(outcome.exit_code(), EX_DATAERR);
    EXPECT_NE(outcome.err.find(std::string("record 2 (\"") + c.name + "\"): " + c.problem), std::string::npos)
        << outcome.err;
  }
}

// umask 000 makes the files world-writable; the directory's 0700 still
// keeps every other user away from them while the program runs.
TEST_F(SecurityTest, OtherUsersCannotReachTheFiles) {
  if (!running_as_root()) GTEST_SKIP() << "trying the files as another user needs root to become one";
  RunOptions run_options = options(000);
  run_options.own_process_group = true;
  run_options.arguments = {"hold", "{READY}"};
  struct Attempt {
    const char* what;
    std::function<int(const fs::path& run)> call;  // 0, or the errno
  };
  auto result = [](int r) { return r >= 0 ? 0 : errno; };
  const Attempt attempts[] = {
      {"read a data file", [&](const fs::path& run) { return result(open((run / "data/greeting").c_str(), O_RDONLY)); }},
      {"write a data file", [&](const fs::path& run) { return result(open((run / "data/greeting").c_str(), O_WRONLY)); }},
      {"replace the program",
       [&](const fs::path& run) { return result(open((run / "bin/app").c_str(), O_WRONLY | O_TRUNC)); }},
      {"list the directory", [&](const fs::path& run) { return result(open(run.c_str(), O_RDONLY | O_DIRECTORY)); }},
      {"add a file", [&](const fs::path& run) { return result(open((run / "new").c_str(), O_WRONLY | O_CREAT, 0666)); }},
  };
  run_options.on_ready = [&](pid_t launcher) {
    fs::path run;
    for (const auto& entry : fs::directory_iterator(sandbox_.tmpdir())) {
      if (entry.is_directory()) run = entry.path();
    }
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(fs::status(run / "data/greeting").permissions(), fs::perms(0666));
    for (const Attempt& attempt : attempts) {
      pid_t probe = fork();
      if (probe == 0) {
        become(kNobody, kNogroup);
        _exit(attempt.call(run));
      }
      int status = 0;
      waitpid(probe, &status, 0);
      EXPECT_EQ(WEXITSTATUS(status), EACCES) << attempt.what;
    }
    kill(-launcher, SIGTERM);
  };
  Outcome outcome = run_program(app_launcher(), run_options);
  EXPECT_EQ(outcome.signal(), SIGTERM);
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

}  // namespace
