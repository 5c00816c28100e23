// The id maps of this process's user namespace (/proc/self/uid_map and
// gid_map, each line "inside outside count"): whether the ids this process
// sees are the ids the files on disk and the account files hold. Read
// afresh at every call; the launcher asks rarely.
#pragma once

#include <sys/types.h>

// The maps read; tests point them elsewhere.
extern const char* uid_map_path;
extern const char* gid_map_path;

// True when every line of both maps maps its ids to themselves, as the
// initial namespace's "0 0 4294967295" does, and also when a map does not
// exist at all: a kernel without user namespaces. False when a map cannot
// be read, has a line that is not three numbers, or has no line (nothing is
// mapped: every id shows as the overflow id).
bool ids_are_the_files_ids();

// True when a uid_map line's outside range [outside, outside + count) holds
// 0: the parent namespace's root has an id here, so what shows as the
// overflow uid is not root's. True also when the map does not exist (the
// initial namespace) or cannot be read: then nothing unmapped is taken for
// root's.
bool parent_root_is_mapped();

// Whether the process runs below the initial user namespace, whose map is
// the one line "0 0 4294967295": there every user without a mapping shows
// as the overflow uid, root of the machine among them. A map that cannot be
// read counts as a child namespace's.
bool in_child_user_namespace();

// The uid that users without a mapping show as: the kernel's setting, or
// its default 65534.
uid_t overflow_uid();
