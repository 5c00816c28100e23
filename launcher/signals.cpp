#include "launcher/signals.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include "launcher/child.h"
#include "launcher/run_directory.h"

namespace {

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

void block_stop_signals(sigset_t* previous) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kStopSignals) sigaddset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t* mask) { sigprocmask(SIG_SETMASK, mask, nullptr); }

void unblock_stop_signals_in(sigset_t* mask) {
  for (int signal_number : kStopSignals) sigdelset(mask, signal_number);
}

void install_stop_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;  // no SA_RESETHAND: the handler stays
  sigemptyset(&action.sa_mask);  // only its own signal is held while it runs
  for (int signal_number : kStopSignals) sigaction(signal_number, &action, nullptr);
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
void on_stop_signal(int signal_number) {
  int saved_errno = errno;
  if (child_pid == 0) {
    remove_run_directory();
    end_by_signal(signal_number);
  }
  stop_child();
  remove_run_directory();
  errno = saved_errno;
}
