#include "launcher/terminate.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/remove_tree.h"
#include "launcher/run_lock.h"
#include "launcher/run_state.h"

namespace {

constexpr int kTerminateSignals[] = {SIGINT, SIGQUIT, SIGTERM};

enum class ChildState { kGone, kRunning, kPollFailed };

void write_text(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(2, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// strerror is not async-signal-safe: the texts waitpid can give, by hand.
const char* waitpid_error_text(int error) {
  switch (error) {
    case ECHILD: return "No child processes";
    case EINTR: return "Interrupted system call";
    case EINVAL: return "Invalid argument";
    default: return "Unknown error";
  }
}

void report_waitpid_failure(int error) {
  write_text("waitpid: ");
  write_text(waitpid_error_text(error));
  write_text("\n");
}

ChildState poll_child() {
  for (;;) {
    int status = 0;
    pid_t result = waitpid(child_pid, &status, WNOHANG);
    if (result == child_pid) {
      record_child_status(status);
      return ChildState::kGone;
    }
    if (result == 0) return ChildState::kRunning;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return ChildState::kGone;
    report_waitpid_failure(errno);
    return ChildState::kPollFailed;
  }
}

// A pause cut short by a signal counts in full.
void pause_one_poll_interval() {
  struct timespec interval = {0, kPollIntervalNs};
  (void)nanosleep(&interval, nullptr);
}

// First poll, then up to 25 polls each followed by a pause; SIGKILL when
// the grace period runs out or polling fails.
void stop_child() {
  if (child_status_recorded) return;  // collected already: nothing to poll or stop
  ChildState state = poll_child();
  for (int pauses = 0; state == ChildState::kRunning && pauses < kGracePauses;) {
    state = poll_child();
    if (state != ChildState::kRunning) break;
    pause_one_poll_interval();
    ++pauses;
  }
  if (state == ChildState::kGone) return;
  // A collected process id may already belong to someone else.
  if (!child_status_recorded) (void)kill(child_pid, SIGKILL);
}

bool dumps_core(int signal_number) {
  switch (signal_number) {
    case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS:
    case SIGFPE: case SIGSEGV: case SIGXCPU: case SIGXFSZ: case SIGSYS:
      return true;
    default:
      return false;
  }
}

}  // namespace

void block_terminate_signals(sigset_t* previous) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kTerminateSignals) sigaddset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t* mask) { sigprocmask(SIG_SETMASK, mask, nullptr); }

void install_terminate_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_terminate_signal;
  action.sa_flags = SA_RESTART;  // no SA_RESETHAND: the handler stays
  sigemptyset(&action.sa_mask);  // only its own signal is held while it runs
  for (int signal_number : kTerminateSignals) sigaction(signal_number, &action, nullptr);
}

void remove_run_directory() {
  (void)remove_tree(target_dir);
  remove_run_lock();
}

void stop_child_and_cleanup() {
  if (child_pid != 0) stop_child();
  if (remove_on_exit) remove_run_directory();
}

void end_by_signal(int signal_number) {
  if (dumps_core(signal_number)) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

// Before the child exists, a stop request ends the run by the same signal,
// after removing whatever this run created. Afterwards the child gets its
// grace period, and the main flow ends with the outcome the child had.
void on_terminate_signal(int signal_number) {
  int saved_errno = errno;
  if (child_pid == 0) {
    if (remove_on_exit) remove_run_directory();
    end_by_signal(signal_number);
  }
  stop_child_and_cleanup();
  errno = saved_errno;
}
