#include "launcher/signals.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include "launcher/child.h"
#include "launcher/fail.h"
#include "launcher/pack_options.h"
#include "launcher/run_directory.h"

SignalPolicy signal_policy = SignalPolicy::kGrace;
bool launcher_is_process_one;

namespace {

sigset_t handled_signals;  // those with the handler installed
volatile sig_atomic_t pending_signals[_NSIG];

bool is_stop_signal(int signal_number) {
  for (int stop : kStopSignals) {
    if (signal_number == stop) return true;
  }
  return false;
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

// A signal the caller ignored stays ignored: no handler over it.
void handle_unless_ignored(int signal_number) {
  struct sigaction inherited;
  if (sigaction(signal_number, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) return;
  struct sigaction action = {};
  action.sa_sigaction = on_signal;
  // No SA_RESETHAND: the handler stays. Under grace the handler may collect
  // the program itself: the main flow's wait must then return (EINTR)
  // rather than be restarted, or as process 1 it would go on waiting for
  // the orphans the program left. Forwarding never collects.
  action.sa_flags = SA_SIGINFO | (signal_policy == SignalPolicy::kForward ? SA_RESTART : 0);
  sigemptyset(&action.sa_mask);  // only its own signal is held while it runs
  if (sigaction(signal_number, &action, nullptr) == 0) sigaddset(&handled_signals, signal_number);
}

SignalPolicy resolve(SignalPolicy stored) {
  if (stored == SignalPolicy::kAuto) return launcher_is_process_one ? SignalPolicy::kForward : SignalPolicy::kGrace;
  return stored;
}

// The kernel's own signals from the terminal (a key, a window change) went
// to the whole foreground process group; a hang-up only to the session
// leader, so the launcher passes that on when it is the leader.
bool program_has_it_already(int signal_number, const siginfo_t* info) {
  if (info == nullptr || info->si_code != SI_KERNEL) return false;
  return !(signal_number == SIGHUP && getsid(0) == getpid());
}

}  // namespace

void xinstall_signal_handlers() {
  launcher_is_process_one = getpid() == 1;
  signal_policy = resolve(xlinked_signal_policy());
  sigemptyset(&handled_signals);
  if (signal_policy == SignalPolicy::kForward) {
    for (int signal_number : kForwardedSignals) handle_unless_ignored(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
      handle_unless_ignored(signal_number);
    }
  } else {
    for (int signal_number : kStopSignals) handle_unless_ignored(signal_number);
  }
}

void block_handled_signals(sigset_t* previous) { sigprocmask(SIG_BLOCK, &handled_signals, previous); }

void restore_signal_mask(const sigset_t* mask) { sigprocmask(SIG_SETMASK, mask, nullptr); }

void reset_handled_signals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
    if (sigismember(&handled_signals, signal_number) == 1) sigaction(signal_number, &action, nullptr);
  }
}

void pass_on_pending_signals() {
  for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
    if (!pending_signals[signal_number]) continue;
    pending_signals[signal_number] = 0;
    (void)kill(child_pid, signal_number);
  }
}

void end_by_signal(int signal_number) {
  if (launcher_is_process_one) _exit(128 + signal_number);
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

// Before the program exists, a stop signal ends the run by that signal,
// after removing whatever this run created, by the same cleanup a failure
// runs; any other is kept for the program. Afterwards, forward passes it
// on; grace gives the program its grace period unless the signal came from
// the terminal, which the program got as well: then the main flow waits
// for it as a shell would.
void on_signal(int signal_number, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (child_pid == 0) {
    if (is_stop_signal(signal_number)) {
      run_failure_cleanup();
      end_by_signal(signal_number);
    }
    pending_signals[signal_number] = 1;
  } else if (program_has_it_already(signal_number, info)) {
    // nothing to do: the main flow goes on waiting, without a deadline
  } else if (signal_policy == SignalPolicy::kForward) {
    // Once recorded, the program is collected and its id may be another's.
    if (!child_status_recorded) (void)kill(child_pid, signal_number);
  } else {
    stop_child();
    remove_run_directory();
  }
  errno = saved_errno;
}
