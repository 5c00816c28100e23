// The signal policy a launcher is packed with (--signals grace, forward or
// auto), seen from outside: what the program hears of the signals sent to
// its launcher, how long the launcher waits, how it ends, and what is left
// below TMPDIR. Then what holds in every policy: a terminal's keys are not
// sent twice and set no deadline, the caller's ignored signals stay
// ignored, a stop before the program exists ends the run as it always did,
// a directory stays while a helper of the program holds its lock, and
// process 1 of a PID namespace forwards, reaps orphans and exits with
// 128 + N. The program is test_app's "record" mode: it appends one line per
// signal to a file, and "saves" for a given time on SIGTERM or SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

using Paths = std::vector<std::string>;
using Signals = std::vector<int>;
using Clock = std::chrono::steady_clock;

// What a launcher killed before its cleanup leaves of the plain test app.
const Paths kRunLeft = {"RUN.lock", "RUN/", "RUN/bin/", "RUN/bin/app"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether signal_number is in one of the masks /proc/PID/status shows:
// SigCgt (a handler is installed), SigIgn (ignored).
bool status_mask_has(pid_t pid, const std::string& field, int signal_number) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return ((mask >> (signal_number - 1)) & 1) != 0;
  }
  return false;
}
bool catches(pid_t pid, int signal_number) { return status_mask_has(pid, "SigCgt", signal_number); }
bool ignores(pid_t pid, int signal_number) { return status_mask_has(pid, "SigIgn", signal_number); }

// The children of every thread of pid, zombies included.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream list(read_file(task.path() / "children"));
    for (pid_t child; list >> child;) children.insert(child);
  }
  return children;
}

// Gone, or a zombie nobody has collected yet.
bool has_ended(pid_t pid) {
  char state = process_state(pid);
  return state == 'Z' || state == '?';
}

// The end of every on_ready: the program and then the launcher end within
// seconds, or the test ends them, so that a failed check never leaves a
// launcher waiting for a program that waits for a signal.
void end_run_within(pid_t launcher, pid_t program, double seconds) {
  for (pid_t pid : {program, launcher}) {
    if (pid > 0 && !eventually([&] { return has_ended(pid); }, seconds)) {
      ADD_FAILURE() << "process " << pid << " did not end; killed";
      kill(pid, SIGKILL);
    }
  }
}

// What the record mode wrote: the signals in the order they came, and the
// other lines ("ignored N", "blocked N", "orphan parent=P", "saved").
struct Record {
  Signals signals;
  Paths lines;

  bool saved() const { return has("saved"); }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // The start state: what the program found ignored or blocked.
  Paths start_state() const {
    Paths state;
    for (const std::string& line : lines) {
      if (line.rfind("ignored ", 0) == 0 || line.rfind("blocked ", 0) == 0) state.push_back(line);
    }
    return state;
  }
  Signals without(int signal_number) const {
    Signals rest;
    std::copy_if(signals.begin(), signals.end(), std::back_inserter(rest), [&](int s) { return s != signal_number; });
    return rest;
  }
};

Record read_record(const fs::path& path) {
  Record record;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) {
      record.signals.push_back(std::stoi(line));
    } else {
      record.lines.push_back(line);
    }
  }
  return record;
}

// A pseudo-terminal whose master side only the test holds (close-on-exec),
// so that closing it hangs the terminal up.
class Terminal {
 public:
  Terminal() {
    master_ = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_ = ptsname(master_);
  }
  ~Terminal() { hang_up(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // For RunOptions::in_child: a session of its own with this terminal as
  // controlling terminal and standard input. The launcher leads the session
  // and its process group is the terminal's foreground group. The slave
  // stays open: a terminal nobody holds open is nobody's controlling one.
  void control_in_child() const {
    if (setsid() < 0) _exit(118);
    int fd = open(slave_.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(119);
    dup2(fd, 0);
    if (fd != 0) close(fd);
  }

  // A key as typed: ^C makes the kernel send SIGINT to the foreground group.
  void type(char key) { EXPECT_EQ(write(master_, &key, 1), 1); }

  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// A process group or process the test may have to end however a check went.
struct KillOnExit {
  pid_t target = 0;  // a negative pid names a group
  ~KillOnExit() {
    if (target != 0) kill(target, SIGKILL);
  }
};

class SignalRunTest : public ::testing::Test {
 protected:
  // Throws when torvel-pack refuses the options.
  static const fs::path& launcher(const std::vector<std::string>& pack_options,
                                  const std::map<std::string, std::string>& extra_files = {}) {
    return packed_test_app(extra_files, pack_options);
  }

  RunOptions options() const {
    RunOptions options;
    options.tmpdir = sandbox_.tmpdir();
    options.in_child = [] { set_limit(RLIMIT_CORE, 0); };
    return options;
  }

  // A run under a terminal of its own, the launcher leading its session,
  // in the record mode.
  RunOptions terminal_options(Terminal& terminal, int save_seconds) const {
    RunOptions run_options = options();
    run_options.arguments = record_arguments(save_seconds);
    run_options.in_child = [&terminal] {
      set_limit(RLIMIT_CORE, 0);
      terminal.control_in_child();
    };
    return run_options;
  }

  // The record mode: saves for save_seconds once stopped; with orphan, it
  // first leaves a grandchild to whoever reaps orphans.
  std::vector<std::string> record_arguments(int save_seconds, bool orphan = false, bool lingering = false) const {
    std::vector<std::string> arguments = {"record", "{READY}", record_.string(), std::to_string(save_seconds)};
    if (orphan) arguments.push_back(lingering ? "lingering-orphan" : "orphan");
    return arguments;
  }

  Record record() const { return read_record(record_); }

  // The next case starts from an empty TMPDIR and no record.
  void clear() {
    fs::remove(record_);
    for (const auto& entry : fs::directory_iterator(sandbox_.tmpdir())) fs::remove_all(entry.path());
  }

  Sandbox sandbox_;
  const fs::path record_ = sandbox_.path() / "record";
};

// ---------------------------------------------------------------- policies

struct Policy {
  const char* name;
  std::vector<std::string> pack_options;  // for torvel-pack build and link
  bool forwards;                          // when the launcher is not process 1
};

const Policy kPolicies[] = {
    {"grace", {"--signals", "grace"}, false},
    {"forward", {"--signals", "forward"}, true},
    {"auto", {"--signals", "auto"}, false},
    {"unspecified", {}, false},  // auto is the default
};

// Test names and failure messages show the policy by its name.
void PrintTo(const Policy& policy, std::ostream* out) { *out << policy.name; }

class SignalPolicyTest : public SignalRunTest, public ::testing::WithParamInterface<Policy> {
 protected:
  const fs::path& policy_launcher(const std::map<std::string, std::string>& extra_files = {}) {
    return launcher(GetParam().pack_options, extra_files);
  }
};

INSTANTIATE_TEST_SUITE_P(Policies, SignalPolicyTest, ::testing::ValuesIn(kPolicies),
                         [](const ::testing::TestParamInfo<Policy>& info) { return std::string(info.param.name); });

// kill(2) of the launcher alone. Forward: the program hears it and the
// launcher ends as the program does, however long that takes. Grace: a
// stop is not passed on, the program is killed when the 5 s run out; any
// other signal ends the launcher at its default action, leaving the
// directory to a later run's sweep.
TEST_P(SignalPolicyTest, SignalSentToTheLauncherAlone) {
  const Policy& policy = GetParam();
  struct Case {
    const char* name;
    int signal_number;
    int save_seconds;
    bool forward_only;  // a grace launcher cuts it short as in the first case
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 1, false},
      {"SIGHUP", SIGHUP, 1, false},
      {"SIGUSR1", SIGUSR1, 1, false},
      {"SIGTERM, a save longer than a grace period", SIGTERM, 7, true},
  };
  for (const Case& c : cases) {
    if (c.forward_only && !policy.forwards) continue;
    SCOPED_TRACE(c.name);
    const bool stop = c.signal_number == SIGTERM;
    KillOnExit group;
    pid_t program = 0;
    Clock::time_point sent = Clock::now();
    RunOptions run_options = options();
    run_options.own_process_group = true;
    run_options.arguments = record_arguments(c.save_seconds);
    run_options.on_ready = [&](pid_t launcher) {
      group.target = -launcher;
      program = first_child(launcher);
      EXPECT_TRUE(eventually([&] {
        return catches(launcher, SIGTERM) && (!policy.forwards || catches(launcher, c.signal_number));
      })) << "no handlers";
      sent = Clock::now();
      kill(launcher, c.signal_number);
      // A stop: the program saves and ends, or the launcher kills it.
      if (!stop) {
        if (policy.forwards) {
          EXPECT_TRUE(eventually([&] { return record().signals == Signals{c.signal_number}; })) << "not passed on";
        } else {
          EXPECT_TRUE(eventually([&] { return has_ended(launcher); })) << "the launcher outlived the signal";
        }
        kill(program, SIGKILL);  // it has heard all it will
      }
      end_run_within(launcher, program, 30);
    };
    Outcome outcome = run_program(policy_launcher(), run_options);
    const double since_signal = seconds_since(sent);
    Record record = this->record();
    EXPECT_EQ(record.start_state(), Paths{});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(WCOREDUMP(outcome.wait_status));
    if (stop && policy.forwards) {
      EXPECT_EQ(record.signals, Signals{SIGTERM});
      EXPECT_TRUE(record.saved()) << "the save was cut short";
      EXPECT_EQ(outcome.exit_code(), 0);
      EXPECT_GE(since_signal, c.save_seconds);
      EXPECT_LT(since_signal, c.save_seconds + 3.0);
      EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
    } else if (stop) {
      EXPECT_EQ(record.signals, Signals{}) << "a grace launcher passed the stop on";
      EXPECT_FALSE(record.saved());
      EXPECT_EQ(outcome.signal(), SIGKILL);
      EXPECT_GE(since_signal, 4.5);
      EXPECT_LT(since_signal, 30);
      EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
    } else if (policy.forwards) {
      EXPECT_EQ(record.signals, Signals{c.signal_number});
      EXPECT_EQ(outcome.signal(), SIGKILL);  // the program's own end
      EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
    } else {
      EXPECT_EQ(record.signals, Signals{});
      EXPECT_EQ(outcome.signal(), c.signal_number);
      EXPECT_EQ(listing(sandbox_.tmpdir()), kRunLeft);
    }
    ASSERT_GT(program, 0);
    EXPECT_TRUE(eventually([&] { return has_ended(program); })) << "the program outlived the run";
    clear();
  }
}

// Ctrl-C reaches the launcher and its program together from the kernel:
// the launcher sends it no second time and waits however long the program
// takes to save, grace policy included.
TEST_P(SignalPolicyTest, CtrlCIsNotSentAgainAndSetsNoDeadline) {
  Terminal terminal;
  KillOnExit session;
  RunOptions run_options = terminal_options(terminal, 7);
  run_options.on_ready = [&](pid_t launcher) {
    session.target = -launcher;
    pid_t program = first_child(launcher);
    EXPECT_TRUE(eventually([&] { return catches(launcher, SIGINT); })) << "no handler";
    terminal.type('\x03');
    end_run_within(launcher, program, 30);
  };
  Outcome outcome = run_program(policy_launcher(), run_options);
  Record record = this->record();
  EXPECT_EQ(record.signals, Signals{SIGINT}) << "heard once, from the terminal";
  EXPECT_TRUE(record.saved()) << "the save was cut short";
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_GE(outcome.seconds, 7);
  EXPECT_LT(outcome.seconds, 30);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// `prog &` in a script: SIGINT and SIGQUIT arrive ignored. The launcher
// takes no handler for them, the program starts with them still ignored,
// and a SIGINT sent to the launcher changes nothing.
TEST_P(SignalPolicyTest, SignalsTheCallerIgnoredStayIgnored) {
  KillOnExit group;
  pid_t program = 0;
  Clock::time_point ended_program = Clock::now();
  RunOptions run_options = options();
  run_options.own_process_group = true;
  run_options.ignored_signals = {SIGINT, SIGQUIT};
  run_options.arguments = record_arguments(0);
  run_options.on_ready = [&](pid_t launcher) {
    group.target = -launcher;
    program = first_child(launcher);
    for (int s : {SIGINT, SIGQUIT}) {
      EXPECT_TRUE(ignores(launcher, s)) << strsignal(s);
      EXPECT_FALSE(catches(launcher, s)) << strsignal(s);
    }
    EXPECT_TRUE(catches(launcher, SIGTERM));
    kill(launcher, SIGINT);
    kill(launcher, SIGQUIT);
    EXPECT_FALSE(has_ended(launcher));
    EXPECT_FALSE(has_ended(program));
    // The program's own stop, straight to it, ends the run at once.
    ended_program = Clock::now();
    kill(program, SIGTERM);
    end_run_within(launcher, program, 30);
  };
  Outcome outcome = run_program(policy_launcher(), run_options);
  Record record = this->record();
  EXPECT_EQ(record.start_state(), (Paths{"ignored 2", "ignored 3"}));
  EXPECT_EQ(record.signals, Signals{SIGTERM});
  EXPECT_TRUE(record.saved());
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_LT(seconds_since(ended_program), 4) << "a grace period ran";
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// Before the program exists a stop ends the launcher by that very signal,
// after removing what the run had made: strace holds the launcher stopped
// while extracting, after its first fchmod, when the signal comes.
TEST_P(SignalPolicyTest, StopBeforeTheProgramExistsEndsTheRunByTheSignal) {
  for (int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    const fs::path trace = sandbox_.path() / "trace";
    fs::remove(trace);
    RunOptions run_options = options();
    run_options.environment.insert(without_leak_check());
    run_options.wrapper = strace_stop_at("fchmod", 1, trace);
    run_options.on_start = [&](pid_t tracer) {
      const int launcher = wait_until_stopped(tracer, trace);
      ASSERT_GE(launcher, 0) << "never stopped while extracting";
      send_signal(launcher, signal_number);
      send_signal(launcher, SIGCONT);
      close(launcher);
    };
    run_options.arguments = {"exit", "0"};
    Outcome outcome = run_program(policy_launcher(), run_options);
    EXPECT_EQ(outcome.signal(), signal_number);
    EXPECT_FALSE(WCOREDUMP(outcome.wait_status));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  }
}

// A helper the program leaves behind (its own session, the run's lock on
// the inherited descriptor) reads an application file after the program
// and the launcher have ended: the launcher left the directory and its
// lock file because the lock was still held.
TEST_P(SignalPolicyTest, AHelperHoldingTheLockReadsAfterTheRun) {
  const fs::path go = sandbox_.path() / "go";
  const fs::path result = sandbox_.path() / "result";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  RunOptions run_options = options();
  run_options.arguments = {"detach-reader", "data/note.txt", go.string(), result.string()};
  Outcome outcome = run_program(policy_launcher({{"data/note.txt", "kept\n"}}), run_options);
  // The program wrote the helper's pid before it ended.
  pid_t helper = static_cast<pid_t>(atoi(read_file(result.string() + ".pid").c_str()));
  ASSERT_GT(helper, 0) << outcome.out << outcome.err;
  KillOnExit stray{helper};
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()),
            (Paths{"RUN.lock", "RUN/", "RUN/bin/", "RUN/bin/app", "RUN/data/", "RUN/data/note.txt"}));
  // Told only now; it waits in the open of the FIFO, so this open succeeds.
  int fd = -1;
  ASSERT_TRUE(eventually([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  close(fd);
  ASSERT_TRUE(eventually([&] { return fs::exists(result); }));
  EXPECT_EQ(read_file(result), "read kept\n");
  EXPECT_TRUE(eventually([&] { return has_ended(helper); }));
  stray.target = 0;
}

// ----------------------------------------------------------------- forward

class ForwardPolicyTest : public SignalRunTest {
 protected:
  static const fs::path& forwarding_launcher() { return launcher({"--signals", "forward"}); }
};

// Every signal of the list reaches the program once, in the order sent.
// SIGCHLD is the launcher's own; SIGTSTP, SIGTTIN and SIGTTOU stop the
// launcher at their default and the program hears nothing of them, only of
// the SIGCONT that wakes the launcher. A SIGINT from kill(2) is no key:
// it is passed on, and the program saves and ends.
TEST_F(ForwardPolicyTest, PassesOnEverySignalOfItsListAndNoOther) {
  const Signals passed = {SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,      SIGWINCH,
                          SIGCONT, SIGPWR,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
  KillOnExit group;
  RunOptions run_options = options();
  run_options.own_process_group = true;  // a group with a parent outside: stop signals stop it
  run_options.arguments = record_arguments(0);
  run_options.on_ready = [&](pid_t launcher) {
    group.target = -launcher;
    pid_t program = first_child(launcher);
    [&] {
      Signals expected;
      for (int s : passed) {
        SCOPED_TRACE(strsignal(s));
        ASSERT_TRUE(eventually([&] { return catches(launcher, s); })) << "no handler";
        kill(launcher, s);
        expected.push_back(s);
        ASSERT_TRUE(eventually([&] { return record().signals == expected; })) << "not passed on";
      }
      kill(launcher, SIGCHLD);
      for (int s : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(s));
        kill(launcher, s);
        EXPECT_TRUE(eventually([&] { return process_state(launcher) == 'T'; })) << "not stopped";
        kill(launcher, SIGCONT);
        expected.push_back(SIGCONT);
        ASSERT_TRUE(eventually([&] { return record().signals == expected; })) << "SIGCONT not passed on";
      }
    }();
    kill(launcher, SIGINT);
    end_run_within(launcher, program, 30);
  };
  Outcome outcome = run_program(forwarding_launcher(), run_options);
  Signals expected = passed;
  expected.insert(expected.end(), {SIGCONT, SIGCONT, SIGCONT, SIGINT});
  Record record = this->record();
  EXPECT_EQ(record.signals, expected);  // no SIGCHLD, SIGTSTP, SIGTTIN or SIGTTOU among them
  EXPECT_TRUE(record.saved());
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// Signals that report a fault of the launcher's own are never passed on:
// sent from outside, they end the launcher at their default action and
// the program hears nothing.
TEST_F(ForwardPolicyTest, FaultSignalsAreTheLaunchersOwn) {
  for (int signal_number : {SIGSYS, SIGTRAP}) {
    SCOPED_TRACE(strsignal(signal_number));
    KillOnExit group;
    RunOptions run_options = options();
    run_options.own_process_group = true;
    run_options.arguments = record_arguments(0);
    run_options.on_ready = [&](pid_t launcher) {
      group.target = -launcher;
      EXPECT_TRUE(eventually([&] { return catches(launcher, SIGTERM); })) << "no handlers";
      kill(launcher, signal_number);
      end_run_within(launcher, 0, 30);  // the program lives on
    };
    Outcome outcome = run_program(forwarding_launcher(), run_options);
    EXPECT_EQ(outcome.signal(), signal_number);
    EXPECT_FALSE(WCOREDUMP(outcome.wait_status));
    EXPECT_EQ(record().signals, Signals{});
    EXPECT_EQ(listing(sandbox_.tmpdir()), kRunLeft);
    kill(group.target, SIGKILL);  // the program holds the lock until it ends
    group.target = 0;
    clear();
  }
}

// The sweep of ended runs' leftovers, which runs while the program does,
// takes the signals that come meanwhile as the wait does: strace stops the
// launcher after the sweep's first removal, and a SIGUSR1 sent then
// reaches the program at the sweep's next step (at most one more removal,
// the directory just emptied), not once the whole leftover is gone.
TEST_F(ForwardPolicyTest, ASignalDuringTheSweepIsPassedOnAtOnce) {
  const std::string leftover = "onefile_1_000001_AAAAAAAAAAA";
  plant_leftover(sandbox_.tmpdir(), leftover);
  for (int i = 0; i < 20; ++i) write_file(sandbox_.tmpdir() / leftover / "lib" / ("more" + std::to_string(i)), "z");
  const fs::path trace = sandbox_ / "trace";
  RunOptions run_options = options();
  run_options.arguments = record_arguments(0);
  run_options.environment.insert(without_leak_check());
  run_options.wrapper = strace_injecting(trace, "kill,unlinkat", "unlinkat:signal=STOP:when=1");
  pid_t program = 0;
  run_options.on_start = [&](pid_t tracer) {
    const int launcher = wait_until_stopped(tracer, trace);
    ASSERT_GE(launcher, 0) << "never stopped in the sweep";
    program = first_child(first_child(tracer));
    ASSERT_TRUE(eventually([&] { return catches(program, SIGUSR1); })) << "the program never got ready";
    send_signal(launcher, SIGUSR1);
    send_signal(launcher, SIGCONT);
    close(launcher);
    EXPECT_TRUE(eventually([&] { return record().without(SIGCONT) == Signals{SIGUSR1}; })) << "not passed on";
    // The program ends once the sweep is done (the leftover's lock file
    // goes last), which an earlier end would cut short.
    EXPECT_TRUE(eventually([&] { return !fs::exists(sandbox_.tmpdir() / (leftover + ".lock")); }))
        << "the sweep never ended";
    kill(program, SIGKILL);
  };
  Outcome outcome = run_program(forwarding_launcher(), run_options);
  EXPECT_EQ(outcome.signal(), SIGKILL);  // the program's own end
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{}) << "the leftover and the run's own directory went";
  ASSERT_GT(program, 0);
  const std::string text = read_file(trace);
  const size_t passed_on = text.find("kill(" + std::to_string(program) + ", SIGUSR1)");
  ASSERT_NE(passed_on, std::string::npos) << text;
  auto removals = [&](size_t from, size_t to) {
    int count = 0;
    for (size_t at = text.find("unlinkat(", from); at < to; at = text.find("unlinkat(", at + 1)) ++count;
    return count;
  };
  EXPECT_LE(removals(0, passed_on), 2) << text;
  EXPECT_GE(removals(passed_on, std::string::npos), 20) << "the sweep went on afterwards\n" << text;
}

// A hang-up of its terminal goes to the session leader alone, here the
// launcher, which passes it on.
TEST_F(ForwardPolicyTest, HangUpOfTheTerminalReachesTheProgram) {
  Terminal terminal;
  KillOnExit session;
  RunOptions run_options = terminal_options(terminal, 0);
  run_options.on_ready = [&](pid_t launcher) {
    session.target = -launcher;
    pid_t program = first_child(launcher);
    EXPECT_TRUE(eventually([&] { return catches(launcher, SIGHUP); })) << "no handler";
    terminal.hang_up();
    // The kernel follows the SIGHUP with a SIGCONT; whether that is passed
    // on is no concern here.
    EXPECT_TRUE(eventually([&] { return record().without(SIGCONT) == Signals{SIGHUP}; })) << "not passed on";
    kill(program, SIGKILL);
    end_run_within(launcher, program, 30);
  };
  Outcome outcome = run_program(forwarding_launcher(), run_options);
  EXPECT_EQ(record().without(SIGCONT), Signals{SIGHUP});
  EXPECT_EQ(outcome.signal(), SIGKILL);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// ------------------------------------------------------------- process 1

// Whether this process may make a PID namespace and start its process 1.
bool can_start_a_pid_namespace() {
  pid_t probe = fork();
  if (probe == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(1);
    pid_t first = fork();
    if (first == 0) _exit(0);
    int status = 0;
    _exit(first > 0 && waitpid(first, &status, 0) == first && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
  }
  int status = 0;
  return probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// For RunOptions::in_child: what execs next is process 1 of a new PID
// namespace. This process stays outside as its parent and ends as it ended,
// so that the run's outcome is the launcher's.
void exec_as_process_one() {
  if (unshare(CLONE_NEWPID) != 0) _exit(121);
  pid_t first = fork();
  if (first < 0) _exit(122);
  if (first == 0) return;
  int status = 0;
  while (waitpid(first, &status, 0) < 0) {
    if (errno != EINTR) _exit(123);
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  signal(WTERMSIG(status), SIG_DFL);
  raise(WTERMSIG(status));
  _exit(124);
}

// The last number of NSpid: the pid a process has in its own namespace.
std::string innermost_pid(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("NSpid:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1);
  }
  return {};
}

// A launcher packed without --signals (auto) as process 1 of its PID
// namespace, the way a container starts its entry point.
class ProcessOneTest : public SignalRunTest {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "a PID namespace needs root";
    if (!can_start_a_pid_namespace()) GTEST_SKIP() << "no PID namespace here";
  }

  RunOptions as_process_one() const {
    RunOptions options = this->options();
    options.in_child = [] {
      set_limit(RLIMIT_CORE, 0);
      exec_as_process_one();
    };
    return options;
  }

  // on_ready's pid is the launcher's parent outside the namespace.
  struct Run {
    pid_t launcher = 0;
    pid_t program = 0;
  };
  static Run find_run(pid_t outside_parent) {
    Run run;
    run.launcher = first_child(outside_parent);
    run.program = run.launcher > 0 ? first_child(run.launcher) : 0;
    EXPECT_EQ(innermost_pid(run.launcher), "1");
    return run;
  }

  static const fs::path& auto_launcher() { return launcher({}); }
};

// SIGTERM from outside the namespace, as a container's stop sends it,
// reaches the program: it saves and the launcher exits with its 0.
TEST_F(ProcessOneTest, AutoForwardsSigtermFromOutside) {
  Clock::time_point sent = Clock::now();
  RunOptions run_options = as_process_one();
  run_options.arguments = record_arguments(1);
  run_options.on_ready = [&](pid_t outside_parent) {
    Run run = find_run(outside_parent);
    EXPECT_TRUE(eventually([&] { return catches(run.launcher, SIGTERM); })) << "no handler";
    sent = Clock::now();
    kill(run.launcher, SIGTERM);
    end_run_within(run.launcher, run.program, 30);
  };
  Outcome outcome = run_program(auto_launcher(), run_options);
  const double since_signal = seconds_since(sent);
  EXPECT_EQ(record().signals, Signals{SIGTERM});
  EXPECT_TRUE(record().saved());
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_GE(since_signal, 1);
  EXPECT_LT(since_signal, 4);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// The program leaves a grandchild that is re-parented to the launcher and
// ends: the launcher collects it, leaves no zombie, and goes on waiting for
// its own program, whose exit code it ends with.
TEST_F(ProcessOneTest, ReapsOrphansAndEndsOnlyWithItsProgram) {
  RunOptions run_options = as_process_one();
  run_options.arguments = record_arguments(0, /*orphan=*/true);
  run_options.on_ready = [&](pid_t outside_parent) {
    Run run = find_run(outside_parent);
    EXPECT_TRUE(eventually([&] { return record().has("orphan parent=1"); })) << read_file(record_);
    EXPECT_TRUE(eventually([&] { return children_of(run.launcher) == std::set<pid_t>{run.program}; }, 10))
        << "a zombie stays under the launcher";
    EXPECT_FALSE(has_ended(run.launcher));
    EXPECT_FALSE(has_ended(run.program));
    kill(run.program, SIGTERM);  // straight to the program: the launcher's part is to wait
    end_run_within(run.launcher, run.program, 30);
  };
  Outcome outcome = run_program(auto_launcher(), run_options);
  EXPECT_EQ(record().signals, Signals{SIGTERM});
  EXPECT_TRUE(record().saved());
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// Process 1 cannot die of a signal of its own sending: when the program
// dies of signal N, the launcher exits with 128 + N, as a shell would show.
TEST_F(ProcessOneTest, ExitsWith128PlusTheProgramsSignal) {
  for (int signal_number : {SIGKILL, SIGTERM, SIGUSR1}) {
    SCOPED_TRACE(strsignal(signal_number));
    RunOptions run_options = as_process_one();
    run_options.arguments = {"raise", std::to_string(signal_number)};
    Outcome outcome = run_program(auto_launcher(), run_options);
    EXPECT_EQ(outcome.exit_code(), 128 + signal_number);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  }
}

// Under grace as process 1, the handler gives the program its grace period
// (the signal went to the launcher alone, so the program is killed at its
// end) and collects it; the main flow's wait then ends there, instead of
// going on to wait for an orphan the program left, which lives until
// process 1 ends. The orphan holds the run's lock: the directory stays for a
// later run to reclaim.
TEST_F(ProcessOneTest, UnderGraceAStopEndsTheRunThoughTheProgramLeftAnOrphan) {
  Clock::time_point sent = Clock::now();
  RunOptions run_options = as_process_one();
  run_options.arguments = record_arguments(1, /*orphan=*/true, /*lingering=*/true);
  run_options.on_ready = [&](pid_t outside_parent) {
    Run run = find_run(outside_parent);
    EXPECT_TRUE(eventually([&] { return record().has("orphan parent=1"); })) << read_file(record_);
    EXPECT_TRUE(eventually([&] { return catches(run.launcher, SIGTERM); })) << "no handler";
    sent = Clock::now();
    kill(run.launcher, SIGTERM);
    end_run_within(run.launcher, run.program, 20);
  };
  Outcome outcome = run_program(launcher({"--signals", "grace"}), run_options);
  EXPECT_LT(seconds_since(sent), 10) << "waited for the orphan";
  EXPECT_EQ(outcome.exit_code(), 128 + SIGKILL) << outcome.err;
  EXPECT_EQ(listing(sandbox_.tmpdir()), (Paths{"RUN.lock", "RUN/", "RUN/bin/", "RUN/bin/app"}));
}

// Under forward, a SIGTERM that arrives once the program has been
// collected, while the run directory is removed (its first removal held up
// by strace), is sent to nobody: the collected id may already be another
// process's.
TEST_F(ForwardPolicyTest, NoSignalReachesTheIdOfACollectedProgram) {
  if (sanitized_build()) GTEST_SKIP() << "strace and the sanitizers' run time do not mix here";
  const fs::path trace = sandbox_ / "trace";
  RunOptions run_options = options();
  run_options.arguments = {"exit-on-usr1", "{READY}", "0"};
  run_options.environment.insert(without_leak_check());
  run_options.wrapper = strace_injecting(trace, "kill,wait4,waitid,unlinkat", "unlinkat:delay_enter=2000000:when=1");
  run_options.on_ready = [&](pid_t tracer) {
    const pid_t launcher = first_child(tracer);
    const pid_t program = first_child(launcher);
    kill(program, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return has_ended(program) && blocked_syscall(launcher) == SYS_unlinkat; }));
    kill(launcher, SIGTERM);
  };
  Outcome outcome = run_program(launcher({"--signals", "forward"}), run_options);
  const std::string text = read_file(trace);
  const size_t collected = text.find("wait4(");
  ASSERT_NE(collected, std::string::npos) << text;
  EXPECT_NE(text.find("--- SIGTERM {si_signo=SIGTERM, si_code=SI_USER", collected), std::string::npos) << text;
  EXPECT_EQ(text.find("kill(", collected), std::string::npos) << text;
  EXPECT_EQ(outcome.exit_code(), 0);
}

}  // namespace

