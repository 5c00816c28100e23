// The user namespace this process runs in, as /proc/self/uid_map and
// gid_map show it: "inside outside count" lines, the outside ids those of
// the parent namespace. Read once a run, on first use.
#pragma once

#include <sys/types.h>

// Whether the process runs below the initial user namespace, whose map is
// "0 0 4294967295": there, every user without a mapping shows as the
// overflow uid, root of the machine among them.
bool in_child_user_namespace();

// The uid that users without a mapping show as.
uid_t overflow_uid();

// Whether the map includes the parent namespace's root: an overflow-owned
// file is then never root's.
bool parent_root_is_mapped();
