// Cached copies nobody runs any more. A run from a copy notes the day it
// used it in ".<copy>.used" beside it in the cache root, whose
// modification time is the last use: the copy's top, whose change time
// every run compares, is never written in. Silent; never changes the
// outcome of the run.
#pragma once

// In the cache root: the end of a last-use file's name.
inline constexpr char kUsedSuffix[] = ".used";

// Makes this run's copy's last use today's unless it is already: one
// fstatat when it is, and otherwise the file's time set, or the file made.
void note_cache_copy_used();

// The last-use file of a copy that went, in the cache root open at `root`.
void forget_cache_copy_use(int root, const char* copy);
