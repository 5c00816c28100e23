// Whether a group belongs to one user alone, read from the password and
// group files themselves, as password_file.h reads the home directory: a
// directory that group may write into is then as good as the user's own.
//
// Only what the files show is seen. A member listed in /etc/gshadow alone
// is not (ordinary users cannot read it), nor is a member a directory
// service adds; the rule asks for the one set-up where neither is likely,
// the user's own private group, and refuses every line it cannot read the
// way the C library would.
#pragma once

#include <sys/types.h>

// The group file read; tests point it elsewhere.
extern const char* group_file_path;

// True only when all of these hold:
// - gid is primary_gid, the process's own group, and the ids this process
//   sees are the files' ids (id_maps.h);
// - uid has exactly one password entry, its group is gid, no other entry
//   has gid as its group, and no other entry has uid's name;
// - the group file has exactly one line for gid and one line with uid's
//   name, the same line, listing no member but uid's name (or none);
// - both files read whole, and every line of either is empty or a whole
//   entry: the right number of fields, a name that does not start with
//   '+', '-' or a blank, no NUL byte, and its ids in plain decimal
//   (id_field). A line led by '#' is read as an entry, not passed over.
//   A line longer than the reader's buffer is never passed over either;
//   it makes the answer false.
// False when either file cannot be read.
bool group_is_private_to(gid_t gid, uid_t uid, gid_t primary_gid);
