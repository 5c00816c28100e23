// The complete launcher as a user meets it: arguments, variables, exit
// statuses, signal deaths, and the directory gone after every run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "harness.h"

using namespace torvel_test;

namespace {

// Most tests here run one shared launcher in a fresh sandbox and compare what the test program
// prints, or how it ends, with what the caller should see. The launcher is packed once per process
// and looked up again for each test, while TearDown checks after each that the run's directory is
// gone. Tests that need other packing options or a different way of starting call run_program
// directly.
class LaunchTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{}); }

  Outcome run(std::vector<std::string> arguments, RunOptions options = {}) {
    options.arguments = std::move(arguments);
    // Only fills in a default, so a test can pass a temporary directory of its own.
    if (options.tmpdir.empty()) options.tmpdir = sandbox_.tmpdir();
    return run_program(launcher_, options);
  }

  // A failed pack fails each test that needs the launcher.
  const fs::path launcher_ = packed_test_app({{"data/greeting.txt", "hello\n"}, {".hidden", "x"}, {"..dots", "y"}});
  Sandbox sandbox_;
};

TEST_F(LaunchTest, RelativeNameArgumentsAndLaunchVariables) {
  RunOptions options;
  // A relative name works only together with the working directory set on the next line, which is
  // where the launcher lies.
  options.argv0 = "./app";
  options.working_directory = launcher_.parent_path();
  // Plants stale values, as if the caller were itself started by a launcher. Each must be replaced
  // or dropped before the program sees its environment.
  options.environment = {{"TORVEL_ONEFILE_DIRECTORY", "/inherited"},
                         {"TORVEL_ORIGINAL_ARGV0", "inherited"},
                         {"TORVEL_ONEFILE_PARENT", "1"},
                         {"TORVEL_ONEFILE_RANDOM", "inherited"},
                         {"TORVEL_ONEFILE_TIME_US", "inherited"},
                         {"TORVEL_ONEFILE_START", "inherited"}};
  Outcome outcome = run({"print", "a b", "--help"}, options);
  ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::string& out = outcome.out;
  // The program gets the launcher's full path as argv[0], while the name as typed, "./app",
  // survives only in TORVEL_ORIGINAL_ARGV0.
  EXPECT_NE(out.find("argv[0]=" + fs::canonical(launcher_).string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("argv[1]=print\nargv[2]=a b\nargv[3]=--help\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env TORVEL_ORIGINAL_ARGV0=./app\n"), std::string::npos) << out;
  EXPECT_NE(out.find("env TORVEL_ONEFILE_DIRECTORY=" + fs::canonical(launcher_).parent_path().string() + "\n"),
            std::string::npos) << out;
  // One search covers the five planted values that contain this word. TORVEL_ONEFILE_START is also
  // looked for by name, because it must be absent altogether and not just changed.
  EXPECT_EQ(out.find("inherited"), std::string::npos) << out;
  EXPECT_EQ(out.find("TORVEL_ONEFILE_START"), std::string::npos) << out;
  // The program runs in the caller's working directory, not in the directory it was unpacked into.
  EXPECT_NE(out.find("cwd=" + launcher_.parent_path().string() + "\n"), std::string::npos) << out;
}

// A command chosen at packing time: argv[0] and words before the caller's
// arguments, and variables set for the program; {DIR} is the directory the
// application was unpacked into (the run's own, or the cached copy) and
// {SELF} the launcher's path.
TEST_F(LaunchTest, APackedCommandComesBeforeTheCallersArguments) {
  // Covers a marker at the start of a word, one inside a word, and an empty word, which must
  // arrive as an empty argv[4] instead of vanishing. The variable's value has a second "=", so
  // only the first one may separate name from value.
  const std::vector<std::string> command = {"--arg",   "print",         "--arg", "{DIR}/data",
                                            "--arg",   "--{SELF}",      "--arg", "",
                                            "--argv0", "{DIR}/bin/app", "--env", "TORVEL_TEST_SEEN={DIR}:{SELF}=x"};
  // {DIR} means a different place in each mode, so the same command is checked in both.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per run");
    std::vector<std::string> options = command;
    if (cached) options.push_back("--cache");
    const fs::path launcher = packed_test_app({{"data/greeting.txt", "hello\n"}}, options);
    // XDG_CACHE_HOME points into the sandbox, so the cached run neither uses nor fills the cache
    // of the user running the tests.
    const Outcome outcome =
        run_program(launcher, {.arguments = {"a b", "--help"},
                               .environment = {{"XDG_CACHE_HOME", (sandbox_.path() / "cache").string()}},
                               .tmpdir = sandbox_.tmpdir()});
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // The expected words are built from the directory the program itself reports, since a per-run
    // name cannot be known beforehand.
    const std::string directory = program_directory(outcome.out);
    const std::string self = fs::canonical(launcher).string();
    if (cached) EXPECT_TRUE(directory.starts_with((sandbox_.path() / "cache/torvel-onefile").string())) << directory;
    EXPECT_NE(outcome.out.find("argv[0]=" + directory + "/bin/app\nargv[1]=print\nargv[2]=" + directory +
                               "/data\nargv[3]=--" + self + "\nargv[4]=\nargv[5]=a b\nargv[6]=--help\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("env TORVEL_TEST_SEEN=" + directory + ":" + self + "=x\n"), std::string::npos)
        << outcome.out;
  }
}

// The words are put in at run time into a buffer of 64 KiB: a command that
// grows past it ends the run before anything starts, leaving nothing.
TEST_F(LaunchTest, APackedCommandTooLongOnceItsDirectoryIsPutInEndsTheRun) {
  std::vector<std::string> options;
  // As written, the markers take 2500 * 5 = 12500 characters. A run's directory name alone has at
  // least 28 ("onefile_", a process id, 6 and 11 characters, two underscores), so once filled in
  // they need 70000 or more, past the limit of 65536 whatever the temporary directory is called.
  for (int i = 0; i < 2500; ++i) options.insert(options.end(), {"--arg", "{DIR}"});
  const fs::path launcher = packed_test_app({}, options);
  const Outcome outcome = run_program(launcher, {.arguments = {"print"}, .tmpdir = sandbox_.tmpdir()});
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error, the packed command and variables take more than 65536 bytes once {DIR} and {SELF} are put in.\n");
}

// A --main naming a link (an installed interpreter's bin/python3 ->
// python3.11) packs the file it leads to as the main program, through a
// chain of links; what the program is given as argv[0] is as for any
// other main program: the launcher's path, or the packed --argv0.
TEST_F(LaunchTest, AMainProgramNamedThroughLinksRunsTheFileTheyLeadTo) {
  const fs::path tree = sandbox_.path() / "tree";
  fs::create_directories(tree / "bin");
  fs::copy_file(test_app_path(), tree / "bin/app-1.0");
  make_symlink("app-1.0", tree / "bin/app");
  // Makes a chain of two links: run leads to bin/app, which leads to app-1.0 beside it.
  make_symlink("bin/app", tree / "run");
  struct Case {
    std::vector<std::string> options;
    std::string argv0;  // "{DIR}" for the directory the run unpacked into; empty: the launcher's path
  };
  const Case cases[] = {{{}, ""}, {{"--argv0", "{DIR}/run"}, "{DIR}/run"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0.empty() ? "the launcher's path" : c.argv0);
    // Both cases pack to the same path, which is why the launcher is removed at the end of each
    // pass.
    const fs::path launcher = pack_tree(tree, "run", sandbox_.path() / "app", c.options);
    const auto list = run_program(torvel_pack_program(), {.arguments = {"list", launcher.native()}});
    ASSERT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_NE(list.out.find(" bin/app-1.0\n"), std::string::npos) << list.out;
    // The file must be listed ahead of the link that leads to it: the main program comes first in
    // the block, under its real name and not the one given to --main.
    EXPECT_LT(list.out.find(" bin/app-1.0\n"), list.out.find(" bin/app -> app-1.0\n")) << list.out;
    const Outcome outcome = run_program(launcher, {.arguments = {"print"}, .tmpdir = sandbox_.tmpdir()});
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
    const std::string directory = program_directory(outcome.out);
    EXPECT_NE(outcome.out.find("exe=" + directory + "/bin/app-1.0\n"), std::string::npos) << outcome.out;
    std::string argv0 = c.argv0.empty() ? fs::canonical(launcher).string() : c.argv0;
    // Replaces the five characters of "{DIR}" with the directory this run used, which is known
    // only now.
    if (const size_t at = argv0.find("{DIR}"); at != std::string::npos) argv0.replace(at, 5, directory);
    EXPECT_NE(outcome.out.find("argv[0]=" + argv0 + "\n"), std::string::npos) << outcome.out;
    fs::remove(launcher);
  }
}

// Rebuilds the directory's name from the variables the program was given and compares it with
// where the program really ran, so a program can rely on them to identify its run.
TEST_F(LaunchTest, DirectoryNameIsMadeOfThePublishedValues) {
  std::set<std::string> directories;
  for (int i = 0; i < 2; ++i) {
    Outcome outcome = run({"print"});
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
    auto value = [&](const std::string& name) {
      size_t at = outcome.out.find("env " + name + "=");
      EXPECT_NE(at, std::string::npos) << name;
      // The 5 stands for the "env " before the name and the "=" after it; the value runs from
      // there to the end of the line.
      size_t start = at + name.size() + 5;
      return outcome.out.substr(start, outcome.out.find('\n', start) - start);
    };
    std::string expected = (sandbox_.tmpdir() / ("onefile_" + value("TORVEL_ONEFILE_PARENT") + "_" +
                                                 value("TORVEL_ONEFILE_TIME_US") + "_" +
                                                 value("TORVEL_ONEFILE_RANDOM"))).string();
    EXPECT_EQ(program_directory(outcome.out), expected);
    // Fixed widths: a short time value has to be padded to six characters, or the name would vary
    // in length.
    EXPECT_EQ(value("TORVEL_ONEFILE_TIME_US").size(), 6u);
    EXPECT_EQ(value("TORVEL_ONEFILE_RANDOM").size(), 11u);
    directories.insert(expected);
  }
  // A set drops duplicates, so two entries mean that two runs in a row got different directories.
  EXPECT_EQ(directories.size(), 2u);
}

// Started through a link, the launcher reports its real path and the directory of the real file;
// only TORVEL_ORIGINAL_ARGV0 still shows the link.
TEST_F(LaunchTest, ThroughASymbolicLinkTheRealFileCounts) {
  fs::path link = sandbox_.path() / "linked-app";
  fs::create_symlink(launcher_, link);
  Outcome outcome = run_program(link, {.arguments = {"print"}, .tmpdir = sandbox_.tmpdir()});
  ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_NE(outcome.out.find("argv[0]=" + fs::canonical(launcher_).string() + "\n"), std::string::npos);
  EXPECT_NE(outcome.out.find("env TORVEL_ORIGINAL_ARGV0=" + link.string() + "\n"), std::string::npos);
  EXPECT_NE(outcome.out.find("env TORVEL_ONEFILE_DIRECTORY=" + fs::canonical(launcher_).parent_path().string()),
            std::string::npos);
}

TEST_F(LaunchTest, ExitCodesArePassedOn) {
  // Success, an ordinary failure, and 255, the largest status that fits in the eight bits a parent
  // receives.
  for (int code : {0, 3, 255}) {
    Outcome outcome = run({"exit", std::to_string(code)});
    EXPECT_EQ(outcome.exit_code(), code);
    EXPECT_EQ(outcome.err, "");
  }
}

// The launcher has to die of the same signal as its program, not turn it into an exit code.
// SIGSEGV and SIGABRT dump core by default, so it must prevent that for itself, or each crash
// would leave a second, useless core.
TEST_F(LaunchTest, SignalDeathIsPassedOnWithoutACoreOfItsOwn) {
  for (int signal_number : {SIGSEGV, SIGKILL, SIGABRT}) {
    Outcome outcome = run({"raise", std::to_string(signal_number)});
    EXPECT_EQ(outcome.signal(), signal_number);
    EXPECT_FALSE(WCOREDUMP(outcome.wait_status));
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(LaunchTest, AShellSeesTheSignalAs128PlusN) {
  for (auto [signal_number, expected] : {std::pair{SIGSEGV, "139"}, std::pair{SIGKILL, "137"}}) {
    RunOptions options;
    options.tmpdir = sandbox_.tmpdir();
    // With sh -c, the first word after the script becomes $0, here the launcher's path; quoting it
    // keeps a path with spaces whole. The echo prints the status as the shell sees it: 128 + 11 =
    // 139 for SIGSEGV and 128 + 9 = 137 for SIGKILL.
    options.arguments = {"-c", "\"$0\" raise " + std::to_string(signal_number) + "; echo $?",
                         launcher_.string()};
    Outcome outcome = run_program("/bin/sh", options);
    EXPECT_EQ(outcome.out, std::string(expected) + "\n");
  }
}

TEST_F(LaunchTest, SigchldIgnoredByTheCallerStillGivesTheRealStatus) {
  RunOptions options;
  // While SIGCHLD is ignored, the kernel reaps children by itself and their status is lost. A
  // launcher that kept the inherited setting could not learn the 3 expected below.
  options.ignore_sigchld = true;
  EXPECT_EQ(run({"exit", "3"}, options).exit_code(), 3);
  // The program gets the caller's disposition back.
  Outcome outcome = run({"dispositions"}, options);
  EXPECT_NE(outcome.out.find(std::to_string(SIGCHLD) + " ignored\n"), std::string::npos) << outcome.out;
}

// The launcher's own handling of the stop signals never shows in the
// program: it starts with the dispositions the caller gave the launcher,
// ignored ones included (`prog &` in a script ignores SIGINT and SIGQUIT),
// and with none of them blocked.
TEST_F(LaunchTest, ProgramStartsWithTheCallersTerminationSignalDispositions) {
  const std::vector<int> stop_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  // Nothing ignored, the pair a script's background job ignores, and that pair with SIGTERM. For
  // the second, the program must report 2 and 3 as ignored but 1 and 15 as default.
  for (const std::vector<int>& ignored : {std::vector<int>{}, std::vector<int>{SIGINT, SIGQUIT},
                                          std::vector<int>{SIGINT, SIGQUIT, SIGTERM}}) {
    SCOPED_TRACE(::testing::PrintToString(ignored));
    RunOptions options;
    options.ignored_signals = ignored;
    Outcome outcome = run({"dispositions"}, options);
    ASSERT_EQ(outcome.exit_code(), 0);
    for (int s : stop_signals) {
      bool was_ignored = std::find(ignored.begin(), ignored.end(), s) != ignored.end();
      EXPECT_NE(outcome.out.find(std::to_string(s) + (was_ignored ? " ignored\n" : " default\n")), std::string::npos)
          << outcome.out;
    }
  }
}

TEST_F(LaunchTest, SigtermToTheLauncherAloneKillsAnIgnoringChildAfterTheGracePeriod) {
  RunOptions options;
  // Signals the launcher's process alone, and only once the program has reported ready, so that it
  // is already ignoring SIGTERM by then.
  options.on_ready = [](pid_t launcher) { kill(launcher, SIGTERM); };
  Outcome outcome = run({"ignore-term", "{READY}"}, options);
  // The program outlives SIGTERM and is killed in the end; the launcher then passes on that
  // SIGKILL, not the SIGTERM it received itself. The lower time bound shows that the program was
  // given its grace period first.
  EXPECT_EQ(outcome.signal(), SIGKILL);
  EXPECT_GT(outcome.seconds, 4.5);
  EXPECT_LT(outcome.seconds, 30);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(LaunchTest, SigintToTheGroupWaitsForTheChildsOwnEnd) {
  RunOptions options;
  // A group of its own is needed because the negative pid below signals a whole group, which would
  // otherwise include the test process.
  options.own_process_group = true;
  options.on_ready = [](pid_t launcher) { kill(-launcher, SIGINT); };
  Outcome outcome = run({"exit-on-int", "{READY}", "3"}, options);
  // Launcher and program both get the SIGINT. The program handles it and exits with 3, and that
  // status must win over the signal the launcher saw.
  EXPECT_EQ(outcome.exit_code(), 3);
  EXPECT_EQ(outcome.err, "");
}

// A signal to the launcher just as its program finishes must not replace the program's own status,
// here 5.
TEST_F(LaunchTest, SignalAsTheChildEndsKeepsItsStatus) {
  Outcome outcome = run({"stop-parent-then-exit", "5"});
  EXPECT_EQ(outcome.exit_code(), 5);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(LaunchTest, SignalStormDuringTheWait) {
  RunOptions options;
  options.on_ready = [](pid_t launcher) {
    // Pending signals of the same number merge, so the launcher may see far fewer than 300; it
    // must neither fail nor lose track of its child however many arrive.
    for (int i = 0; i < 300; ++i) kill(launcher, SIGINT);
    kill(launcher, SIGQUIT);
    kill(launcher, SIGTERM);
  };
  Outcome outcome = run({"exit-on-int", "{READY}", "4"}, options);
  // The program is not told; it dies of SIGKILL after the grace period.
  EXPECT_EQ(outcome.signal(), SIGKILL);
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
