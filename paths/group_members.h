// Whether a group belongs to one user alone, read from the password and
// group files themselves, as password_file.h reads the home directory: a
// directory that group may write into is then as good as the user's own.
#pragma once

#include <sys/types.h>

// The group file read; tests point it elsewhere.
extern const char* group_file_path;

// True when no password entry other than uid's has gid as its group and
// gid's line in the group file (if any) names no member but uid's name;
// false as well when either file cannot be read or uid has no entry.
bool group_is_private_to(gid_t gid, uid_t uid, gid_t primary_gid);
