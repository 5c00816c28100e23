// Termination signals in every phase of a run, two different signals in
// quick succession, and storms. Each phase is reached deterministically:
// strace delivers the signal right after a system call that only that
// phase makes, or the launcher is held in an open of a FIFO. Afterwards
// nothing is left below TMPDIR, no message was written, and the launcher
// ended as the launch rules say: by the signal before the program exists,
// with the program's own outcome once it does.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

using Paths = std::vector<std::string>;

class SignalPhaseTest : public ::testing::Test {
 protected:
  static const fs::path& app_launcher() { return packed_test_app(); }

  RunOptions options() {
    RunOptions options;
    options.tmpdir = sandbox_.tmpdir();
    options.environment.insert(without_leak_check());  // strace and the leak check exclude each other
    options.in_child = [] { set_limit(RLIMIT_CORE, 0); };
    return options;
  }

  Outcome run(const fs::path& launcher, std::vector<std::string> arguments, RunOptions options) {
    options.arguments = std::move(arguments);
    return run_program(launcher, options);
  }

  void expect_clean_end(const Outcome& outcome) {
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(WCOREDUMP(outcome.wait_status));
    EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  }

  Sandbox sandbox_;
};

// Before the program exists a stop request ends the launcher by that very
// signal, after removing whatever the run had made.
TEST_F(SignalPhaseTest, BeforeTheProgramExistsTheLauncherEndsByTheSignal) {
  struct Case {
    const char* phase;
    const char* syscall;  // made in this phase and in no other
    std::string path;     // the call names this path, or any
    bool calibrate;       // the sanitizers' start-up may make the same call first
    const char* signal_name;
    int signal_number;
  };
  const Case cases[] = {
      {"start-up, handlers not yet installed", "openat", "/dev/urandom", true, "TERM", SIGTERM},
      {"handlers installed, nothing made yet", "access", sandbox_.tmpdir().string(), false, "INT", SIGINT},
      {"lock file made, directory being made", "flock", "", false, "QUIT", SIGQUIT},
      {"extracting, a file open", "fchmod", "", false, "TERM", SIGTERM},
      // The launcher's last readlink is of its own path, for the launch.
      {"extracted, preparing the launch", "readlink", "", true, "INT", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    RunOptions run_options = options();
    int count = c.calibrate ? count_syscalls(app_launcher(), run_options, c.syscall, c.path) : 1;
    ASSERT_GE(count, 1);
    EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
    fs::path trace = sandbox_.path() / "trace";
    run_options.wrapper = strace_signal_at(c.syscall, count, c.signal_name, trace, c.path);
    Outcome outcome = run(app_launcher(), {"exit", "3"}, run_options);
    EXPECT_TRUE(trace_shows_injected(trace, c.signal_name)) << read_file(trace);
    EXPECT_EQ(outcome.signal(), c.signal_number);
    expect_clean_end(outcome);
  }
}

// Once the child exists the signal gives it its grace period and the
// launcher ends with the child's own outcome.
TEST_F(SignalPhaseTest, AfterTheForkTheProgramsOutcomeCounts) {
  struct Case {
    const char* phase;
    const char* syscall;
  };
  for (const Case& c : {Case{"while starting the child (signals held)", "vfork"},
                        Case{"during the removal after the wait", "unlinkat"}}) {
    SCOPED_TRACE(c.phase);
    RunOptions run_options = options();
    fs::path trace = sandbox_.path() / "trace";
    run_options.wrapper = strace_signal_at(c.syscall, 1, "TERM", trace);
    Outcome outcome = run(app_launcher(), {"exit", "3"}, run_options);
    EXPECT_TRUE(trace_shows_injected(trace, "TERM")) << read_file(trace);
    EXPECT_EQ(outcome.exit_code(), 3);
    expect_clean_end(outcome);
  }
}

// Held while extracting: strace stops the launcher after its first fchmod,
// with a file open; the signals come while it is stopped, and a storm goes
// on once it runs again, while its handler removes what it made.
TEST_F(SignalPhaseTest, SignalsWhileHeldInExtraction) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    int repeat;
  };
  const Case cases[] = {
      {"one SIGTERM", {SIGTERM}, 1},
      {"SIGTERM then SIGINT at once", {SIGTERM, SIGINT}, 1},
      {"a storm of all three", {SIGINT, SIGINT, SIGQUIT, SIGINT, SIGTERM}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions run_options = options();
    const fs::path trace = sandbox_.path() / "trace";
    fs::remove(trace);
    run_options.wrapper = strace_stop_at("fchmod", 1, trace);
    run_options.on_start = [&](pid_t tracer) {
      const int launcher = wait_until_stopped(tracer, trace);
      ASSERT_GE(launcher, 0) << "never stopped while extracting";
      auto send_all = [&] {
        for (int round = 0; round < c.repeat; ++round) {
          for (int signal_number : c.signals) send_signal(launcher, signal_number);
        }
      };
      send_all();
      send_signal(launcher, SIGCONT);
      if (c.repeat > 1) send_all();
      close(launcher);
    };
    Outcome outcome = run(app_launcher(), {"exit", "0"}, run_options);
    std::set<int> sent(c.signals.begin(), c.signals.end());
    EXPECT_EQ(sent.count(outcome.signal()), 1u) << "ended by " << outcome.signal();
    expect_clean_end(outcome);
  }
}

// Two different stops at once: the loop takes both, the child gets one
// grace period, then SIGKILL, and the launcher ends by SIGKILL as its
// child did.
TEST_F(SignalPhaseTest, TwoDifferentSignalsDuringTheWaitGiveOneGracePeriod) {
  pid_t child = 0;
  RunOptions run_options = options();
  run_options.on_ready = [&](pid_t launcher) {
    child = first_child(launcher);
    kill(launcher, SIGTERM);
    kill(launcher, SIGINT);
  };
  Outcome outcome = run(app_launcher(), {"ignore-term", "{READY}"}, run_options);
  EXPECT_EQ(outcome.signal(), SIGKILL);
  EXPECT_GT(outcome.seconds, 4.5);
  EXPECT_LT(outcome.seconds, 30);
  expect_clean_end(outcome);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return kill(child, 0) != 0; })) << "the program outlived its launcher";
}

// Hundreds of each signal while the program runs, taken one by one by the
// loop while the first one's grace period runs; then the program ends by itself and its exit code is the outcome.
TEST_F(SignalPhaseTest, StormOfAllThreeDuringTheWaitThenTheProgramEnds) {
  RunOptions run_options = options();
  run_options.on_ready = [&](pid_t launcher) {
    pid_t child = first_child(launcher);
    for (int round = 0; round < 300; ++round) {
      kill(launcher, SIGINT);
      kill(launcher, SIGQUIT);
      kill(launcher, SIGTERM);
    }
    kill(child, SIGUSR1);
  };
  Outcome outcome = run(app_launcher(), {"exit-on-usr1", "{READY}", "7"}, run_options);
  EXPECT_EQ(outcome.exit_code(), 7);
  expect_clean_end(outcome);
}

// Whether the launcher waits in its loop with a deadline: in
// rt_sigtimedwait with a timeout that holds time. A sweep's poll passes a
// timeout too, one of zero, so the time is read from the launcher's memory.
bool waits_with_deadline(pid_t pid) {
  std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  std::string set, info, timeout;
  if (!(fields >> number >> set >> info >> timeout) || number != SYS_rt_sigtimedwait || timeout == "0x0") return false;
  const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return false;
  struct timespec left = {};
  const ssize_t got = pread(memory, &left, sizeof left, static_cast<off_t>(std::stoull(timeout, nullptr, 16)));
  close(memory);
  return got == static_cast<ssize_t>(sizeof left) && (left.tv_sec > 0 || left.tv_nsec > 0);
}

// The deadlines of the loop's waits in a trace, as the time left in
// nanoseconds, in order; the sweeps' polls, which wait for nothing, left out.
std::vector<long long> wait_timeouts(const std::string& trace) {
  static const std::regex timeout(R"(^rt_sigtimedwait\(.*\{tv_sec=(\d+), tv_nsec=(\d+)\}, \d+\))");
  std::vector<long long> timeouts;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, timeout)) continue;
    const long long left = std::stoll(match[1]) * 1000000000LL + std::stoll(match[2]);
    if (left > 0) timeouts.push_back(left);
  }
  return timeouts;
}

// A second stop that comes while the first one's grace period runs (the
// launcher waits with a deadline) is taken by the same loop and changes
// nothing: every wait after it has less time left than the one before, so
// the deadline stays where the first stop put it, the program is killed
// once, and the second stop neither ends the launcher nor is run inside
// the first.
TEST_F(SignalPhaseTest, ASecondStopDuringTheGracePeriodKeepsItsDeadline) {
  const fs::path trace = sandbox_.path() / "trace";
  RunOptions run_options = options();
  run_options.wrapper = {"strace", "-o", trace.string(), "-e", "trace=kill,rt_sigtimedwait"};
  run_options.on_ready = [&](pid_t tracer) {
    const pid_t launcher = first_child(tracer);
    kill(launcher, SIGTERM);
    EXPECT_TRUE(eventually([&] { return waits_with_deadline(launcher); })) << "no grace period began";
    kill(launcher, SIGINT);
  };
  Outcome outcome = run(app_launcher(), {"ignore-term", "{READY}"}, run_options);
  EXPECT_EQ(outcome.signal(), SIGKILL);
  expect_clean_end(outcome);
  const std::string text = read_file(trace);
  EXPECT_NE(text.find("= 2 (SIGINT)"), std::string::npos) << "the second stop was never taken\n" << text;
  const std::vector<long long> timeouts = wait_timeouts(text);
  ASSERT_GE(timeouts.size(), 2u) << text;
  EXPECT_LE(timeouts.front(), 5000000000LL) << text;
  for (size_t i = 1; i < timeouts.size(); ++i) EXPECT_LT(timeouts[i], timeouts[i - 1]) << text;
  size_t kills = 0;
  for (size_t at = text.find(", SIGKILL)"); at != std::string::npos; at = text.find(", SIGKILL)", at + 1)) ++kills;
  EXPECT_EQ(kills, 1u) << text;
}

// What the launcher does not survive: a signal it does not handle ends it
// on the spot and the directory stays, with its lock file, until a later
// run reclaims it once its program has ended too.
TEST_F(SignalPhaseTest, UnhandledSignalsLeaveTheDirectory) {
  for (int signal_number : {SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    pid_t launcher_pid = 0;
    RunOptions run_options = options();
    run_options.own_process_group = true;
    run_options.on_ready = [&](pid_t launcher) {
      launcher_pid = launcher;
      kill(launcher, signal_number);
    };
    Outcome outcome = run(app_launcher(), {"hold", "{READY}"}, run_options);
    EXPECT_EQ(outcome.signal(), signal_number);
    EXPECT_EQ(listing(sandbox_.tmpdir()), (Paths{"RUN.lock", "RUN/", "RUN/bin/", "RUN/bin/app"}));
    kill(-launcher_pid, SIGKILL);  // the program holds on
    for (const auto& entry : fs::directory_iterator(sandbox_.tmpdir())) fs::remove_all(entry.path());
  }
}

}  // namespace
