// The directory cached copies of applications live below,
// "{CACHE_DIR}/torvel-onefile": opened, made when missing, and used only
// when nobody but this user can change what is in it.
#pragma once

#include "lowlevel/self_path.h"

#include "launcher/trusted_directory.h"

enum class CacheRootProblem : unsigned char {
  kNone,
  kNoHome,             // {CACHE_DIR} does not expand: no HOME, no password entry
  kRelative,           // HOME is empty or relative, and so would the root be
  kCannotOpen,         // it cannot be made or opened
  kNotOwnDirectory,    // a link, not a directory, or another user's
  kUntrusted,          // a directory on the way fails the trust rule
};

// As expanded; once the root is open, its canonical path.
extern char cache_root_path[kPathBufferSize];
// Which directory on the way failed the trust rule, and how (kUntrusted).
extern TrustVerdict cache_root_verdict;

// The root's descriptor (close-on-exec), reached and made by the trust
// rule's walk (trusted_directory.h), the root itself this user's and no
// link; cache_root_path then holds its canonical path. -1 and the reason
// when it cannot be used: nothing is then written anywhere below it.
int open_cache_root(CacheRootProblem* problem);

// The notice that says the run does not use the cache, and why: one line.
void report_cache_root_not_used(CacheRootProblem problem);

// The one writer of that line for a root that cannot be used: "Notice, not
// caching: '<root>' is not used, as <reason>[ (<system text>)]; ...".
void report_not_caching(const char* reason, int error);
