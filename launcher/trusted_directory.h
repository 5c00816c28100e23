// Whether a directory can be trusted: nobody but this user and root can
// change it or any directory above it, so nobody else can rename, replace
// or plant anything on the way to what the launcher writes and runs there.
// Every directory from "/" down is checked, links followed and every
// directory they lead through checked as well; directories still missing at
// the end are this run's to make (mode 0700, or 1777 for a missing /tmp,
// which then passes as a sticky directory of root's or the user's), and
// count as trusted.
//
// A directory passes when its owner is root or this user (inside a user
// namespace, the overflow uid counts as root: that is how the parent
// namespace's root appears) and nobody else may write into it: not others;
// its group only when that is the user's primary group with no other
// member (paths/group_members.h); nobody an access ACL names. A sticky
// directory owned by root or the user passes whoever may write into it
// (a root-owned /tmp of mode 1777): there, nobody can rename or remove
// what another user made.
#pragma once

#include "paths/self_path.h"

enum class TrustProblem : unsigned char {
  kNone,
  kCannotExamine,   // a directory on the way cannot be opened or examined
  kNotDirectory,    // something on the way is neither a directory nor a link
  kTooManyLinks,    // more links on the way than the kernel follows
  kOwner,           // owned by another user
  kOthersWrite,     // others may write into it
  kGroupWrite,      // its group may, and that group has other members
  kAclWrite,        // its access ACL lets other users or groups write
};

struct TrustVerdict {
  TrustProblem problem;
  int error;                           // kCannotExamine: why
  char directory[kPathBufferSize];     // the directory the problem is with
};

// Checks path (absolute, or relative to the working directory) as above.
void check_trusted_directory(const char* path, TrustVerdict* verdict);

// "is writable by others", ...: the problem in words, for messages that
// name verdict.directory first.
const char* describe_trust_problem(TrustProblem problem);
