// The directory cached copies of applications live below,
// "{CACHE_DIR}/torvel-onefile": opened, made when missing, and used only
// when nobody but this user can change what is in it.
#pragma once

#include "paths/self_path.h"

enum class CacheRootProblem : unsigned char {
  kNone,
  kNoHome,             // {CACHE_DIR} does not expand: no HOME, no password entry
  kRelative,           // it expands to a relative path
  kCannotOpen,         // it cannot be made or opened
  kNotOwnDirectory,    // a link, not a directory, or another user's
  kOpenToOthers,       // its group or others may write into it
  kParentOpenToOthers  // others may write into the directory holding it, which is not sticky
};

extern char cache_root_path[kPathBufferSize];

// The root's descriptor (O_DIRECTORY, close-on-exec), checked through that
// descriptor, so the directory checked is the directory used. -1 and the
// reason when it cannot be used: nothing is then written anywhere below it.
int open_cache_root(CacheRootProblem* problem);

// The reason, for the notice that says the run does not use the cache.
const char* describe_cache_root_problem(CacheRootProblem problem);
