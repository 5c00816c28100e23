// The lock file beside the per-run directory: target_dir + ".lock", held
// with a shared flock for as long as the launcher or anything its program
// started keeps the descriptor open. A directory whose lock file is no
// longer locked belongs to a run that has ended and may be reclaimed.
#pragma once

#include <stddef.h>

#include "paths/self_path.h"

inline constexpr const char kLockSuffix[] = ".lock";
// The inherited descriptor sits at this number or the next free one above,
// out of the way of programs that expect only 0 to 2.
inline constexpr int kLockDescriptorFloor = 64;

extern char lock_path[kPathBufferSize];  // empty when this run has no lock

// Creates and locks the lock file; on any failure the run goes on without
// one, silently.
void create_run_lock();

// Removes the lock file once target_dir is gone. Async-signal-safe.
void remove_run_lock();
