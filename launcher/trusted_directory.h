// Directories the launcher writes into or starts a program from: reached
// from "/" through components that nobody but this user and root can
// change for as long as the run lasts, opened as they are judged, and
// named afterwards only by the canonical path the walk built (every link
// and ".." resolved, every component judged), never by the text it was
// given.
//
// A directory passes when its owner is root or this user and nobody else
// may write into it: not others; its group only when that is the user's
// private group (lowlevel/group_members.h); nobody an access ACL names. A
// sticky directory owned by root or the user passes whoever may write into
// it (a root-owned /tmp of mode 1777): there, nobody can rename or remove
// what another user made.
//
// A symbolic link on the way is followed only when nobody else can replace
// it: its directory passed, and when that directory is sticky, the link
// belongs to this user or to the directory's owner.
//
// Inside a user namespace every user without a mapping shows as the
// overflow uid, root among them. When the namespace maps the parent's
// root, an overflow-owned directory is never root's and never passes; when
// it does not, such a directory passes only when nobody but its owner may
// write into it (no sticky exception).
//
// Anything that cannot be examined, for whatever reason, fails.
#pragma once

#include "lowlevel/self_path.h"

enum class TrustProblem : unsigned char {
  kNone,
  kCannotExamine,      // a component cannot be opened, read or examined
  kMissing,            // a component does not exist (nothing was to be made)
  kCannotMake,         // a missing component could not be made
  kNotDirectory,       // something on the way is neither a directory nor a link
  kLastIsLink,         // the last component is a link, where none may be
  kTooManyLinks,       // more links on the way than the kernel follows
  kOwner,              // owned by another user
  kOutsideOwner,       // owned by a user outside this user namespace, who may be anyone
  kOutsideShared,      // owned by a user outside this user namespace, and others may write into it
  kOthersWrite,        // others may write into it
  kGroupWrite,         // its group may, and that group is not the user's private group
  kAclWrite,           // its access ACL lets other users or groups write
  kLinkReplaceable,    // a link in a sticky directory that neither this user nor its owner owns
};

struct TrustVerdict {
  TrustProblem problem;
  int error;                           // why, when the system said
  char directory[kPathBufferSize];     // the component the problem is with
};

// What open_trusted_directory may do on its way.
enum TrustedWalkOptions : unsigned {
  // Missing directories are made, mode 0700, one at a time below the
  // descriptor of their checked parent, then opened without following
  // links and checked to be the directory made (this user's, a directory,
  // nobody else's to write). One that appears meanwhile is judged like any
  // other.
  kMakeMissing = 1,
  // A missing "/tmp" is made as the system makes it: mode 1777, opened to
  // all only once it is known to be the one made.
  kMakeSharedTmp = 2,
  // The last component may not be a link.
  kLastNotLink = 4,
};

// Walks path (absolute, or relative to the working directory) as above.
// Returns the directory's descriptor (close-on-exec; open for reading, or
// O_PATH where it cannot be read) and its canonical path in canonical;
// -1 with the problem in verdict otherwise, after removing again any
// directory the walk made.
int open_trusted_directory(const char* path, unsigned options, char (&canonical)[kPathBufferSize],
                           TrustVerdict* verdict);

// "is writable by others", ...: the problem in words, for messages that
// name verdict.directory first.
const char* describe_trust_problem(TrustProblem problem);
