// Whether two stat results name the same file: the identity a run checks
// before it acts on a name another process could have changed meanwhile.
#pragma once

#include <sys/stat.h>

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
