/*
 * Finds the running program's path through /proc/self/exe and keeps it in static buffers, where an
 * empty first byte means not loaded yet. The raw link text feeds both the plain and the canonical
 * cache.
 */
#include "lowlevel/self_path.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

char self_exe_path[kPathBufferSize];
char self_path_cache[kPathBufferSize + 1];
char self_realpath_cache[kPathBufferSize + 1];

const char* load_self_exe_path() {
  if (self_exe_path[0] != '\0') return self_exe_path;
  memset(self_exe_path, 0, sizeof self_exe_path);
  // readlink writes no terminator: the zero fill and the size limit provide it.
  if (readlink("/proc/self/exe", self_exe_path, sizeof self_exe_path - 1) < 0) {
    // Left empty, so the next call reads the link again.
    self_exe_path[0] = '\0';
    return nullptr;
  }
  return self_exe_path;
}

static const char* resolve_in_place(char* cache) {
  char resolved[PATH_MAX];
  if (realpath(cache, resolved) == nullptr) {
    // Drops the unresolved text, which a later call would otherwise return as the canonical path.
    cache[0] = '\0';
    return nullptr;
  }
  strcpy(cache, resolved);
  return cache;
}

const char* get_self_path(bool resolve) {
  char* cache = resolve ? self_realpath_cache : self_path_cache;
  if (cache[0] != '\0') return cache;
  const char* path = load_self_exe_path();
  if (path == nullptr) return nullptr;
  strcpy(cache, path);  // at most 4095 bytes into 4097
  return resolve ? resolve_in_place(cache) : cache;
}
