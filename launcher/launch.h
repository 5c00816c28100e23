// Launch of the packaged program, the wait, and the launcher's own end.
#pragma once

inline constexpr int kExecAttempts = 10;
inline constexpr unsigned kExecRetryPauseUs = 100000;  // 100 ms

// Publishes the launch variables, forks, execs child_program_path in the
// child, waits, cleans up and ends the launcher with the child's outcome.
[[noreturn]] void launch_and_wait(char** argv);

// Ends the launcher with the recorded outcome of the child: its exit code,
// or the signal it died of; 2 when no outcome could be recorded.
[[noreturn]] void exit_with_child_outcome();
