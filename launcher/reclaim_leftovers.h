// Reclaiming the directories of earlier runs that ended without cleaning
// up (killed, power cut, failed extraction), while this run's program runs.
#pragma once

inline constexpr long kLeftoverMinimumAgeSeconds = 60;
inline constexpr int kReclaimEntriesPerRun = 4096;
inline constexpr int kReclaimRemovalsPerRun = 16;

// Scans the directory that holds target_dir for lock files of this
// launcher's naming whose run has ended, and removes their directories.
// Stops as soon as the program has ended or is being stopped, and takes
// every signal that comes meanwhile (child.h). Silent; never changes the
// outcome of the run.
void reclaim_leftovers();

// The same sweep before any program has started, when the file system has
// no room for this run: every ended run found is removed, without a limit.
// Returns how many were.
int reclaim_leftovers_for_room();

// Removes the run directory named like the lock file below `directory`,
// then the lock file, when the lock file is this user's, older than
// kLeftoverMinimumAgeSeconds and locked by nobody. Anything that is not a
// directory of ours is left alone, lock file and all. Whether it went.
bool reclaim_ended_run(int directory, const char* lock_name, bool (*stop_early)());

// Exposed for tests: "onefile_<pid>_<6 digits>_<11 token characters>.lock".
bool is_leftover_lock_name(const char* name);
