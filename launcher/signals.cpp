#include "launcher/signals.h"

#include <errno.h>
#include <unistd.h>

#include "launcher/child.h"
#include "launcher/fail.h"
#include "launcher/pack_options.h"

SignalPolicy signal_policy = SignalPolicy::kGrace;
bool launcher_is_process_one;

namespace {

sigset_t handled_signals;  // those with the handler installed
sigset_t loop_signals;     // those the loop takes: the handled ones the caller let through, and SIGCHLD
volatile sig_atomic_t pending_signals[_NSIG];

bool is_stop_signal(int signal_number) {
  for (int stop : kStopSignals) {
    if (signal_number == stop) return true;
  }
  return false;
}

// A signal the caller ignored stays ignored: no handler over it. While the
// handler runs, every signal the policy covers is held back, so a second
// one never runs inside the first.
void handle_unless_ignored(int signal_number, const sigset_t& covered) {
  struct sigaction inherited;
  if (sigaction(signal_number, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) return;
  struct sigaction action = {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;  // no SA_RESETHAND: the handler stays
  action.sa_mask = covered;
  if (sigaction(signal_number, &action, nullptr) == 0) sigaddset(&handled_signals, signal_number);
}

SignalPolicy resolve(SignalPolicy stored) {
  if (stored == SignalPolicy::kAuto) return launcher_is_process_one ? SignalPolicy::kForward : SignalPolicy::kGrace;
  return stored;
}

// The signals the policy covers.
void covered_signals(sigset_t* covered) {
  sigemptyset(covered);
  if (signal_policy == SignalPolicy::kForward) {
    for (int signal_number : kForwardedSignals) sigaddset(covered, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(covered, signal_number);
  } else {
    for (int signal_number : kStopSignals) sigaddset(covered, signal_number);
  }
}

// The kernel's own signals from the terminal (a key, a window change) went
// to the whole foreground process group; a hang-up only to the session
// leader, so the launcher passes that on when it is the leader.
bool program_has_it_already(int signal_number, const siginfo_t& info) {
  if (info.si_code != SI_KERNEL) return false;
  return !(signal_number == SIGHUP && getsid(0) == getpid());
}

}  // namespace

void xinstall_signal_handlers() {
  launcher_is_process_one = getpid() == 1;
  signal_policy = resolve(xlinked_signal_policy());
  sigemptyset(&handled_signals);
  sigset_t covered;
  covered_signals(&covered);
  for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
    if (sigismember(&covered, signal_number) == 1) handle_unless_ignored(signal_number, covered);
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

void hold_signals_for_the_loop(sigset_t* previous) {
  sigset_t held = handled_signals;
  sigaddset(&held, SIGCHLD);
  sigprocmask(SIG_BLOCK, &held, previous);
  // What the caller held back, it keeps: those are never taken.
  loop_signals = handled_signals;
  for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
    if (sigismember(previous, signal_number) == 1) sigdelset(&loop_signals, signal_number);
  }
  sigaddset(&loop_signals, SIGCHLD);
}

int take_held_signal(const struct timespec* timeout, siginfo_t* info) {
  // 0 too when a stop and continue of the launcher cut the wait short.
  const int signal_number = sigtimedwait(&loop_signals, info, timeout);
  return signal_number > 0 ? signal_number : 0;
}

SignalAction action_for(int signal_number, const siginfo_t& info) {
  if (program_has_it_already(signal_number, info)) return SignalAction::kNothing;
  if (signal_policy == SignalPolicy::kForward) return SignalAction::kPassOn;
  return is_stop_signal(signal_number) ? SignalAction::kStopProgram : SignalAction::kNothing;
}

void pass_on_pending_signals() {
  for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
    if (!pending_signals[signal_number]) continue;
    pending_signals[signal_number] = 0;
    (void)kill(child_pid, signal_number);
  }
}

// Before the program exists, a stop signal ends the run by that signal,
// after removing whatever this run created, by the one way out a failure
// takes too; any other is kept for the program. While the program runs
// the handled signals are held back for the loop, so the handler runs
// again only once the program has been collected: then the run ends as
// the program did, whatever comes.
void on_signal(int signal_number, siginfo_t*, void*) {
  if (child_pid != 0) return;
  if (is_stop_signal(signal_number)) end_run(death_by_signal(signal_number));
  pending_signals[signal_number] = 1;
}
