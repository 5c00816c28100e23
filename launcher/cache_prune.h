// Cached copies nobody runs any more. A run from a copy notes the day it
// used it in ".<copy>.used" beside it in the cache root, whose
// modification time is the last use: the copy's top, whose change time
// every run compares, is never written in. Once a day per cache root, a
// run removes this user's copies of any name unused for longer than the
// packed number of days while its program runs: set aside under their
// exclusive lock, which no run holds then, and removed from there. Silent;
// never changes the outcome of the run.
#pragma once

#include <stdint.h>
#include <time.h>

// In the cache root: the stamp whose modification time is the last pass
// that went through the whole root, and the end of a last-use file's name.
inline constexpr char kPruneStampName[] = ".torvel-onefile-pruned";
inline constexpr char kUsedSuffix[] = ".used";
inline constexpr int kPruneEntriesPerRun = 16384;
inline constexpr int kPruneRemovalsPerRun = 16;

// Makes this run's copy's last use today's unless it is already: one
// fstatat when it is, and otherwise the file's time set, or the file made.
void note_cache_copy_used();

// The last-use file of a copy that went, in the cache root open at `root`.
void forget_cache_copy_use(int root, const char* copy);

// Once a day, after the program started: the pass below as of now,
// stopping as soon as the program has ended or is being stopped (child.h).
// Only a pass that went through the whole root sets the stamp, so a pass
// cut short is tried again by the next run. keep_days 0 keeps every copy, and nothing is looked at; a
// root that cannot be written into is not gone through either.
void prune_unused_cache_copies(uint32_t keep_days);

// One pass over the cache root open at `root` as of `now`: this user's
// copies of any name but this run's own that nobody used for more than
// keep_days days, held by no run, go with their last-use files; so do
// last-use files whose copies are gone and as old, and what runs of any
// name left beside their copies (cache_sweep.h). At most
// kPruneEntriesPerRun names and kPruneRemovalsPerRun removals. Whether it
// went through the whole root.
bool prune_cache_root(int root, const struct timespec& now, uint32_t keep_days, bool (*stop_early)());
