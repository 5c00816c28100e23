// The signals sent to the launcher, under the policy chosen at packing
// time: the handler before the program exists, holding signals back around
// the steps no handler may see half done, and, while the program runs,
// holding them all back for the loop that waits for it, which takes them
// and acts (child.h). Everything the handler reaches is async-signal-safe;
// what takes longer (the grace period, the removal) runs in that loop.
//
// grace    the stop signals are not passed on: a running program gets a
//          grace period, then SIGKILL (child.h); other signals act on the
//          launcher alone, at their default.
// forward  the signals other processes send are passed on to the program;
//          the launcher sets no deadline of its own and ends as the
//          program ends.
// auto     forward when the launcher is process 1 of its PID namespace (a
//          container's entrypoint: nothing else can reach the program),
//          grace otherwise.
// In both, a signal the caller ignored stays ignored, for the launcher and
// the program; a keyboard signal from the terminal already reached the
// program (the kernel sends it to the whole foreground process group), so
// it is not sent again and sets no deadline; a stop signal before the
// program exists removes what the run made and ends the launcher by it.
#pragma once

#include <signal.h>

#include "payload/block_format.h"

inline constexpr int kStopSignals[] = {SIGINT, SIGQUIT, SIGTERM};

// Passed on under forward, with the real-time signals. Never the faults
// (SEGV, BUS, FPE, ILL, TRAP, SYS) nor CHLD, which are about the launcher
// itself; TSTP, TTIN and TTOU keep their default, so job control at a
// terminal stops the launcher with its program as one; PIPE, XCPU, XFSZ,
// PROF, VTALRM and URG arise from the launcher's own doings.
inline constexpr int kForwardedSignals[] = {SIGHUP,  SIGINT,   SIGQUIT, SIGTERM, SIGUSR1,
                                            SIGUSR2, SIGALRM,  SIGWINCH, SIGCONT, SIGPWR};

// kGrace or kForward once the handlers are installed.
extern SignalPolicy signal_policy;
// Process 1 of its PID namespace: reaps every orphan and cannot die of its
// own signal.
extern bool launcher_is_process_one;

// Reads the policy from the packing options and installs the handler for
// every signal it covers that the caller did not ignore.
void xinstall_signal_handlers();

// The handler, for the times no loop takes the signals: before the program
// exists a stop ends the run by that signal (fail.h), and any other is kept
// for the program; once the program has been collected, nothing.
void on_signal(int signal_number, siginfo_t* info, void* context);

// Holds back every signal that has the handler, or lets them through.
void block_handled_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t* mask);

// In the child before exec: every handled signal back at its default, so
// the program starts with the dispositions the launcher was given.
void reset_handled_signals();

// From the program's start until it has been collected: every handled
// signal and SIGCHLD held back, for the loop that waits for the program
// (child.h) to take. `previous` receives the mask the launcher was given.
void hold_signals_for_the_loop(sigset_t* previous);

// The next signal held back for the loop, its number and its info: waits
// up to `timeout` (null: for as long as it takes; zero: not at all), and
// is 0 when none came in that time. A handled signal the caller itself
// held back stays with the caller, as it would without the loop.
int take_held_signal(const struct timespec* timeout, siginfo_t* info);

// What the loop does with a signal other than SIGCHLD while the program
// runs: nothing (the program got it from the terminal already), pass it
// on (forward), or give the program its grace period (a stop under grace).
enum class SignalAction : unsigned char { kNothing, kPassOn, kStopProgram };
SignalAction action_for(int signal_number, const siginfo_t& info);

// Signals that came for the program before it existed, sent to it now.
// Called with the handled signals held back.
void pass_on_pending_signals();
