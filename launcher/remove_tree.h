// Removal of a directory tree, safe to run from a signal handler: no heap,
// no directory streams, no path-length limit, never following a link.
#pragma once

// 0 when the listing was worked through and the directory handed to rmdir
// (whatever rmdir said); -1 when the removal stopped at its first failure.
int remove_tree(const char* path);

// The same removal of the directory name below parent, for reclaiming a
// leftover run: a directory owned by this user that it may not list or
// write to is made usable first. The removal stops, leaving the rest, as
// soon as stop_early says so.
int reclaim_tree_at(int parent, const char* name, bool (*stop_early)());
