/*
 * Turns the cache root's spec into an open descriptor or a problem code, and words that code as
 * one line on standard error. open_cache_root tests the environment, expands the spec, walks the
 * path and checks the owner, in that order, and stops at the first failure. The path and the trust
 * verdict stay in globals that the notices read, so a problem is to be reported after the open
 * that returned it and before another one.
 */
#include "launcher/cache_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lowlevel/expand_spec.h"

char cache_root_path[kPathBufferSize];
TrustVerdict cache_root_verdict;

namespace {

constexpr char kCacheRootSpec[] = "{CACHE_DIR}/torvel-onefile";

// An empty HOME would make the root "/.cache/...": none is used then, as
// for a relative one, unless XDG_CACHE_HOME names an absolute path.
bool home_is_usable() {
  const char* cache = getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return true;
  const char* home = getenv("HOME");
  // An unset HOME passes here, so that expand_spec decides and its failure is told apart as
  // kNoHome; an empty one fails, its first character being the NUL.
  return home == nullptr || home[0] == '/';
}

}  // namespace

int open_cache_root(CacheRootProblem* problem) {
  if (!home_is_usable()) {
    *problem = CacheRootProblem::kRelative;
    return -1;
  }
  if (!expand_spec(cache_root_path, kCacheRootSpec, sizeof cache_root_path)) {
    *problem = CacheRootProblem::kNoHome;
    return -1;
  }
  if (cache_root_path[0] != '/') {
    *problem = CacheRootProblem::kRelative;
    return -1;
  }
  // Walked by the trust rule, missing directories made on the way; from
  // here on the root is named by its canonical path, which is what copies
  // are run from.
  char canonical[kPathBufferSize];
  // The canonical path goes to a buffer of its own, so after a failure cache_root_path still holds
  // the expanded path for the notice.
  int fd = open_trusted_directory(cache_root_path, kMakeMissing | kLastNotLink, canonical, &cache_root_verdict);
  if (fd < 0) {
    switch (cache_root_verdict.problem) {
      case TrustProblem::kLastIsLink: *problem = CacheRootProblem::kNotOwnDirectory; break;
      case TrustProblem::kCannotMake: *problem = CacheRootProblem::kCannotOpen; break;
      default: *problem = CacheRootProblem::kUntrusted; break;
    }
    return -1;
  }
  struct stat root;
  // Asked of the descriptor rather than the path, so the owner checked is that of the very
  // directory returned.
  if (fstat(fd, &root) != 0 || root.st_uid != geteuid()) {
    close(fd);
    *problem = CacheRootProblem::kNotOwnDirectory;
    return -1;
  }
  memcpy(cache_root_path, canonical, sizeof cache_root_path);
  *problem = CacheRootProblem::kNone;
  return fd;
}

void report_not_caching(const char* reason, int error) {
  if (error != 0) {
    dprintf(2, "Notice, not caching: '%s' is not used, as %s (%s); unpacking below the temporary directory.\n",
            cache_root_path, reason, strerror(error));
  } else {
    dprintf(2, "Notice, not caching: '%s' is not used, as %s; unpacking below the temporary directory.\n",
            cache_root_path, reason);
  }
}

void report_cache_root_not_used(CacheRootProblem problem) {
  char untrusted[kPathBufferSize + 128];
  switch (problem) {
    case CacheRootProblem::kNone: return;
    case CacheRootProblem::kNoHome:
      dprintf(2, "Notice, not caching: there is no home directory to keep a cache in; "
                 "unpacking below the temporary directory.\n");
      return;
    case CacheRootProblem::kRelative:
      dprintf(2, "Notice, not caching: HOME is empty or not an absolute path; "
                 "unpacking below the temporary directory.\n");
      return;
    case CacheRootProblem::kUntrusted:
      // The reason names the directory that failed, which may be a parent of the root: "'<root>'
      // is not used, as '<parent>' ...".
      snprintf(untrusted, sizeof untrusted, "'%s' %s", cache_root_verdict.directory,
               describe_trust_problem(cache_root_verdict.problem));
      report_not_caching(untrusted, cache_root_verdict.error);
      return;
    case CacheRootProblem::kCannotOpen: report_not_caching("it cannot be made or opened", 0); return;
    case CacheRootProblem::kNotOwnDirectory: report_not_caching("it is not a directory of this user's own", 0); return;
  }
}
