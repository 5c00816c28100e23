// The one removal of a directory tree, for the launcher and torvel-pack
// alike, safe to run from a signal handler: no heap, no directory streams,
// no path-length limit, never following a link.
#pragma once

// Removes path and everything below it, as far as it can: an entry that
// cannot be removed is left and the rest goes on. 0 when path is gone, -1
// when it is not.
int remove_tree(const char* path);

// The same removal of the directory name below parent, for reclaiming a
// leftover run: a directory owned by this user that it may not list or
// write to is made usable first. The removal stops, leaving the rest, as
// soon as stop_early says so.
int reclaim_tree_at(int parent, const char* name, bool (*stop_early)());
