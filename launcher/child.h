// The packaged program as the launcher's child: starting it, the one loop
// that collects it (the blocking wait, the grace-period poll and the polls
// of the leftover sweep), its recorded status, stopping it, and ending the
// launcher with its outcome.
#pragma once

#include <signal.h>

inline constexpr int kExecAttempts = 10;
inline constexpr unsigned kExecRetryPauseUs = 100000;  // 100 ms
inline constexpr long kPollIntervalNs = 200000000L;    // 200 ms
inline constexpr int kGracePauses = 25;                // 5 s in all

// Read by the signal handler, so each is read and written whole.
extern volatile sig_atomic_t child_pid;              // 0 until the fork succeeded
extern volatile sig_atomic_t child_status_recorded;
extern volatile sig_atomic_t child_wait_status;      // valid once recorded

// Starts child_program_path with the vector (program_command.h) and sets
// child_pid. A failed fork removes the run directory and ends the run. An
// exec that fails is reported by the child; when the kernel finds no such
// file although the program is there, the interpreter the program names,
// if absent, is named on a second line.
void xstart_child(char** vector);

// The same, but when the kernel refuses to run the program (EACCES or
// EPERM) although it may be run (access X_OK passes), nothing is said: the
// child, which ran nothing, is collected and the result is false, so the
// run can unpack elsewhere. refused_exec_error() then says why.
[[nodiscard]] bool xstart_child_unless_refused(char** vector);
int refused_exec_error();

enum class ChildState { kRunning, kEnded, kWaitFailed };

// Collects the child if it has ended, waiting for that when `wait` is set;
// as process 1, every orphan that has ended as well.
// kEnded: its status is recorded (now or earlier), or it is no child of
// ours any more. kWaitFailed: waitpid failed otherwise, errno says why.
ChildState collect_child(bool wait);

// The first record wins.
void record_child_status(int wait_status);

// Blocks until the child has ended; a stop signal may collect it first.
void wait_for_child();

// Gives a running child the grace period (polled), then SIGKILL. Does
// nothing when there is no child or it is collected. Async-signal-safe.
void stop_child();

// Ends the launcher with the recorded outcome of the child: its exit code,
// or the signal it died of; 2 when no outcome could be recorded.
[[noreturn]] void exit_with_child_outcome();
