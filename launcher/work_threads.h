// Work split in parts over the cores this process may run on, for the one
// piece of work that gains from it: checking a large cached copy, one
// system call an entry. The threads live only while the work runs: every
// signal is blocked in them, so the handlers run on the main thread as
// ever, and all are joined before run_in_parts returns.
#pragma once

// Runs work(context, part, parts) for every part below `parts` and returns
// whether every part returned true. Part 0 runs on the calling thread, the
// others on threads of their own; a thread that cannot be made leaves its
// part to the calling thread, after its own. `work` may not exit, allocate
// or touch what another part touches.
bool run_in_parts(bool (*work)(void* context, unsigned part, unsigned parts), void* context, unsigned parts);

// How many parts to split work of `units` system calls into: one a core,
// with at least kUnitsPerPart units in each part, at most kMostParts.
unsigned parts_for(unsigned long units);

inline constexpr unsigned long kUnitsPerPart = 128;
inline constexpr unsigned kMostParts = 8;
