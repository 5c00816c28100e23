#include "launcher/cache_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/expand_spec.h"

char cache_root_path[kPathBufferSize];

namespace {

constexpr char kCacheRootSpec[] = "{CACHE_DIR}/torvel-onefile";

// Makes every missing directory on the way to path, and path, mode 0700.
// A directory that exists already is left as it is; the checks decide.
void make_directories(char* path) {
  for (char* slash = strchr(path + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    (void)mkdir(path, 0700);
    *slash = '/';
  }
  (void)mkdir(path, 0700);
}

// The directory holding path, checked by its path: others may not write
// into it unless it is sticky, or they could swap the root for their own.
bool parent_is_closed(char* path) {
  char* last = strrchr(path, '/');
  if (last == path) return true;  // "/" itself
  *last = '\0';
  struct stat parent;
  bool closed = stat(path, &parent) == 0 && ((parent.st_mode & S_IWOTH) == 0 || (parent.st_mode & S_ISVTX) != 0);
  *last = '/';
  return closed;
}

// An empty HOME would make the root "/.cache/...": none is used then, as
// for a relative one, unless XDG_CACHE_HOME names an absolute path.
bool home_is_usable() {
  const char* cache = getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return true;
  const char* home = getenv("HOME");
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
  int fd = open(cache_root_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    make_directories(cache_root_path);
    fd = open(cache_root_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    *problem = errno == ELOOP || errno == ENOTDIR ? CacheRootProblem::kNotOwnDirectory : CacheRootProblem::kCannotOpen;
    return -1;
  }
  struct stat root;
  if (fstat(fd, &root) != 0 || root.st_uid != geteuid()) {
    close(fd);
    *problem = CacheRootProblem::kNotOwnDirectory;
    return -1;
  }
  if ((root.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    *problem = CacheRootProblem::kOpenToOthers;
    return -1;
  }
  if (!parent_is_closed(cache_root_path)) {
    close(fd);
    *problem = CacheRootProblem::kParentOpenToOthers;
    return -1;
  }
  *problem = CacheRootProblem::kNone;
  return fd;
}

const char* describe_cache_root_problem(CacheRootProblem problem) {
  switch (problem) {
    case CacheRootProblem::kNone: return "it can be used";
    case CacheRootProblem::kNoHome: return "there is no home directory to keep a cache in";
    case CacheRootProblem::kRelative: return "its path is not absolute";
    case CacheRootProblem::kCannotOpen: return "it cannot be made or opened";
    case CacheRootProblem::kNotOwnDirectory: return "it is not a directory of this user's own";
    case CacheRootProblem::kOpenToOthers: return "its group or others may write into it";
    case CacheRootProblem::kParentOpenToOthers: return "others may write into the directory that holds it";
  }
  return "";
}
