// The packaged program as the launcher's child: starting it, the one loop
// that waits for it and takes every signal that comes while it runs
// (forwarding, the grace period, the kill), the polls of the sweeps that
// run meanwhile, and its outcome.
#pragma once

#include <signal.h>

#include "launcher/fail.h"

inline constexpr int kExecAttempts = 10;
inline constexpr unsigned kExecRetryPauseUs = 100000;  // 100 ms
inline constexpr int kGracePeriodSeconds = 5;

// 0 until the program has started; read by the signal handler.
extern volatile sig_atomic_t child_pid;

// Starts child_program_path with the vector (program_command.h) and sets
// child_pid. A failed fork removes the run directory and ends the run. An
// exec that fails is reported by the child; when the kernel finds no such
// file although the program is there, the interpreter the program names,
// if absent, is named on a second line. From a program's start the
// handled signals and SIGCHLD are held back for the loop below.
void xstart_child(char** vector);

// The same, but when the kernel refuses to run the program (EACCES or
// EPERM) although it may be run (access X_OK passes), nothing is said: the
// child, which ran nothing, is collected and the result is false, so the
// run can unpack elsewhere. refused_exec_error() then says why.
[[nodiscard]] bool xstart_child_unless_refused(char** vector);
int refused_exec_error();

// The one loop, until the program has ended and is collected (as process
// 1, every orphan that ended on the way too) or can no longer be waited
// for. It takes each signal as it comes: passes it on (forward), or gives
// the program its grace period and then SIGKILL (a stop under grace), or
// leaves it to the program that got it from the terminal. Afterwards the
// launcher's mask is the one it was given.
void wait_for_program();

// For the sweeps that run while the program runs: the same loop, without
// waiting, over what has come so far; true when the sweep is to stop, as
// the program has ended or is being stopped.
bool sweep_must_stop();

// The launcher's end as the program's: its exit code, or the signal it
// died of; status 2 when no outcome could be recorded.
RunEnd program_outcome();
