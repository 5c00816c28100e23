#include "launcher/child.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/extract.h"
#include "launcher/fail.h"
#include "launcher/pack_options.h"
#include "launcher/run_directory.h"
#include "launcher/signals.h"
#include "lowlevel/self_path.h"

volatile sig_atomic_t child_pid;

namespace {

bool child_status_recorded;
int child_wait_status;  // valid once recorded

struct sigaction inherited_sigchld;
sigset_t inherited_signal_mask;
// The interpreter the main program names, as packed; null when none.
const char* program_interpreter;

// The launcher collects its own child even when its parent had SIGCHLD
// ignored; the child gets the inherited disposition back before exec.
void take_default_sigchld() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, &inherited_sigchld);
}

// The program starts with the dispositions and the mask the launcher was
// given, as if it had been run directly.
void restore_child_signals() {
  reset_handled_signals();
  sigaction(SIGCHLD, &inherited_sigchld, nullptr);
  restore_signal_mask(&inherited_signal_mask);
}

// Set before the vfork when a refused exec is to be told to the launcher
// rather than reported; written by the child when it was.
bool exec_refusal_allowed;
volatile int exec_refused_error;
constexpr int kExecRefusedStatus = 127;

constexpr char kExecFailure[] = "Error, couldn't launch child (exec): ";
constexpr char kNoexecHintStart[] = "Error, '";
constexpr char kMissingInterpreterStart[] = "Error, the program's interpreter '";
constexpr char kMissingInterpreterEnd[] = "' is not on this machine.\n";
constexpr char kNoexecHintEnd[] =
    "' is on a file system mounted noexec; point TMPDIR at a directory that allows execution.\n";

struct iovec text_part(const char* text, size_t length) { return {const_cast<char*>(text), length}; }

// The exec's failure as report_errno words it, with system calls alone:
// the C library's text for the error is a constant string, neither
// translated nor allocated. A temporary directory mounted noexec is a
// common cause that the system's text alone does not name: statfs, a bare
// system call, tells, and the hint is written from constant pieces.
void write_exec_failure(int error) {
  const char* text = strerrordesc_np(error);
  if (text == nullptr) text = "Unknown error";
  struct iovec failure[] = {text_part(kExecFailure, sizeof kExecFailure - 1), text_part(text, strlen(text)),
                            text_part("\n", 1)};
  (void)!writev(STDERR_FILENO, failure, 3);
  struct statfs file_system;
  if ((error == EACCES || error == EPERM) && statfs(target_dir, &file_system) == 0 &&
      (file_system.f_flags & ST_NOEXEC) != 0) {
    struct iovec hint[] = {text_part(kNoexecHintStart, sizeof kNoexecHintStart - 1),
                           text_part(target_dir, strlen(target_dir)),
                           text_part(kNoexecHintEnd, sizeof kNoexecHintEnd - 1)};
    (void)!writev(STDERR_FILENO, hint, 3);
  }
  // The kernel says "no such file" of a program that is there when the
  // interpreter it names is not: that one is named too.
  if (error == ENOENT && program_interpreter != nullptr && access(child_program_path, F_OK) == 0 &&
      access(program_interpreter, F_OK) != 0 && errno == ENOENT) {
    struct iovec missing[] = {text_part(kMissingInterpreterStart, sizeof kMissingInterpreterStart - 1),
                              text_part(program_interpreter, strlen(program_interpreter)),
                              text_part(kMissingInterpreterEnd, sizeof kMissingInterpreterEnd - 1)};
    (void)!writev(STDERR_FILENO, missing, 3);
  }
}

// Runs in the child of vfork, on the launcher's memory and stack while the
// launcher waits: it only resets signals, execs and, when that fails,
// writes out its report and _exits; it never returns, and calls
// nothing but system calls and functions that allocate nothing in the
// memory the two processes share. This is the one failure that does not
// go through fail.h: exit() would flush and close the launcher's own stdio.
[[noreturn]] void exec_child(char** vector) {
  restore_child_signals();
  int error = 0;
  for (int attempt = 1; attempt <= kExecAttempts; ++attempt) {
    execv(child_program_path, vector);
    error = errno;
    if (error != ETXTBSY) break;
    usleep(kExecRetryPauseUs);
  }
  // Refused although the program, and the interpreter it names, may be
  // run: the place is at fault. The launcher, which shares this memory,
  // learns it once this process has ended, and unpacks elsewhere. Nothing
  // has run and nothing is said.
  if (exec_refusal_allowed && (error == EACCES || error == EPERM) && access(child_program_path, X_OK) == 0 &&
      (program_interpreter == nullptr || access(program_interpreter, X_OK) == 0)) {
    exec_refused_error = error;
    _exit(kExecRefusedStatus);
  }
  write_exec_failure(error);
  _exit(2);
}

// vfork: the child borrows the launcher's memory until it execs, so no page
// tables are copied and neither process takes copy-on-write faults; on this
// kind of machine that is most of what a fork costs. A function of its own,
// so that nothing of the caller's is live across the vfork.
[[gnu::noinline]] pid_t vfork_and_exec(char** vector) {
  pid_t pid = vfork();
  if (pid == 0) exec_child(vector);
  return pid;
}

}  // namespace

namespace {

// Starts the child; false, with the child collected and the mask given
// back, when refusals are allowed and the kernel refused to run the
// program although it may be run.
bool start_child(char** vector, bool refusal_allowed) {
  take_default_sigchld();
  // No handler may see a child that is not yet recorded, and from the
  // program's start the loop takes the signals; the child lets them
  // through once it has reset its handlers.
  hold_signals_for_the_loop(&inherited_signal_mask);
  const PackedWords interpreter = xlinked_interpreter();
  program_interpreter = interpreter.length != 0 ? interpreter.text : nullptr;
  exec_refusal_allowed = refusal_allowed;
  exec_refused_error = 0;
  pid_t pid = vfork_and_exec(vector);
  // A failure removes the run directory, with signals still held back.
  if (pid < 0) fail_with_errno("Error, couldn't launch child (fork)", errno);
  if (exec_refused_error != 0) {
    // It has ended: vfork returns once the child has exec'd or exited.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    restore_signal_mask(&inherited_signal_mask);
    return false;
  }
  child_pid = pid;
  pass_on_pending_signals();
  return true;
}

}  // namespace

void xstart_child(char** vector) { (void)start_child(vector, false); }

bool xstart_child_unless_refused(char** vector) { return start_child(vector, true); }

int refused_exec_error() { return exec_refused_error; }

namespace {

enum class ChildState { kRunning, kEnded, kWaitFailed };
ChildState child_state = ChildState::kRunning;

// Looks whether the program has ended, without waiting and without
// collecting it (WNOWAIT), then collects it. As process 1 every orphan of
// the namespace becomes the launcher's child: each that ended is collected
// on the way, so none stays a zombie. Only the loop collects, with the
// signals held back, so nothing is ever sent to a collected id.
ChildState collect_child() {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    const int options = WEXITED | WNOWAIT | WNOHANG;
    int result = launcher_is_process_one ? waitid(P_ALL, 0, &info, options)
                                         : waitid(P_PID, static_cast<id_t>(child_pid), &info, options);
    if (result != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return ChildState::kEnded;
      return ChildState::kWaitFailed;
    }
    if (info.si_pid == 0) return ChildState::kRunning;
    if (info.si_pid != child_pid) {
      (void)waitpid(info.si_pid, nullptr, WNOHANG);  // an orphan
      continue;
    }
    int status = 0;
    if (waitpid(child_pid, &status, WNOHANG) == child_pid) {
      child_wait_status = status;
      child_status_recorded = true;
    }
    return ChildState::kEnded;
  }
}

// The grace period a stop under grace gives the program: it begins with
// the first stop; another during it changes nothing.
bool grace_running;
bool grace_over;  // and SIGKILL sent
struct timespec grace_ends;  // CLOCK_MONOTONIC

void begin_grace_period() {
  if (grace_running) return;
  grace_running = true;
  clock_gettime(CLOCK_MONOTONIC, &grace_ends);
  grace_ends.tv_sec += kGracePeriodSeconds;
}

// The time left until the grace period ends; false once it has.
bool grace_left(struct timespec* left) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  left->tv_sec = grace_ends.tv_sec - now.tv_sec;
  left->tv_nsec = grace_ends.tv_nsec - now.tv_nsec;
  if (left->tv_nsec < 0) {
    left->tv_nsec += 1000000000L;
    --left->tv_sec;
  }
  return left->tv_sec >= 0 && (left->tv_sec > 0 || left->tv_nsec > 0);
}

void kill_program() {
  grace_over = true;
  (void)kill(child_pid, SIGKILL);
}

// One turn of the loop: the next signal within `timeout`, acted on. False
// when none came in that time.
bool take_one_signal(const struct timespec* timeout) {
  siginfo_t info;
  const int signal_number = take_held_signal(timeout, &info);
  if (signal_number == 0) return false;
  if (signal_number == SIGCHLD) {
    child_state = collect_child();
    // Waiting is over; a program being stopped does not outlive it.
    if (child_state == ChildState::kWaitFailed && grace_running && !grace_over) {
      report_errno("waitpid", errno);
      kill_program();
    }
    return true;
  }
  switch (action_for(signal_number, info)) {
    case SignalAction::kNothing: break;
    case SignalAction::kPassOn: (void)kill(child_pid, signal_number); break;
    case SignalAction::kStopProgram: begin_grace_period(); break;
  }
  return true;
}

}  // namespace

void wait_for_program() {
  while (child_state == ChildState::kRunning) {
    struct timespec left;
    if (!grace_running || grace_over) {
      (void)take_one_signal(nullptr);
    } else if (grace_left(&left)) {
      (void)take_one_signal(&left);
    } else {
      kill_program();
    }
  }
  restore_signal_mask(&inherited_signal_mask);
}

bool sweep_must_stop() {
  static const struct timespec kNoWait = {0, 0};
  while (child_state == ChildState::kRunning && take_one_signal(&kNoWait)) {
  }
  return child_state != ChildState::kRunning || grace_running;
}

RunEnd program_outcome() {
  if (!child_status_recorded) return exit_status(kFailureStatus);
  if (WIFSIGNALED(child_wait_status)) return death_by_signal(WTERMSIG(child_wait_status));
  return exit_status(WEXITSTATUS(child_wait_status));
}
