// Process-global run state shared between the stages of a run and the
// termination handler. Zero at process start.
#pragma once

#include <signal.h>
#include <stddef.h>

#include "paths/self_path.h"

inline constexpr size_t kEntryNameSize = 1024;

extern char target_dir[kPathBufferSize];
extern char target_path[kPathBufferSize];
extern char child_program_path[kPathBufferSize];
extern char entry_name[kEntryNameSize];

// Read by the signal handler, so each is read and written whole.
extern volatile sig_atomic_t child_pid;        // 0 until the fork succeeded
extern volatile sig_atomic_t remove_on_exit;   // set once target_dir is ours
extern volatile sig_atomic_t child_status_recorded;
extern volatile sig_atomic_t child_wait_status;  // valid once recorded

// The built-in spec that names the per-run directory.
extern const char target_spec[];

// Records the child's wait status; the first record wins.
void record_child_status(int wait_status);
