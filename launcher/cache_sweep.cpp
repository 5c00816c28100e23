#include "launcher/cache_sweep.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/cache_copy.h"
#include "launcher/cache_prune.h"
#include "launcher/child.h"
#include "launcher/reclaim_leftovers.h"
#include "launcher/run_directory.h"
#include "lowlevel/directory_listing.h"
#include "lowlevel/remove_tree.h"
#include "payload/block_format.h"

namespace {

// The copy name up to and with the "-" before its digest.
size_t prefix_length() { return strlen(cache_copy_name) - kCacheDigestDigits; }

// A digest's worth of lowercase hexadecimal digits at p.
bool is_digest(const char* p) {
  for (size_t i = 0; i < kCacheDigestDigits; ++i) {
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  }
  return true;
}

// "<name>-<digest>" of another version than this one.
bool is_other_version(const char* name) {
  return strncmp(name, cache_copy_name, prefix_length()) == 0 && is_digest(name + prefix_length()) &&
         name[prefix_length() + kCacheDigestDigits] == '\0' && strcmp(name, cache_copy_name) != 0;
}

// ".<name>-<digest>.<kind>." and more: what runs of any version put beside
// their copies.
bool is_beside(const char* name, const char* kind) {
  if (name[0] != '.' || strncmp(name + 1, cache_copy_name, prefix_length()) != 0) return false;
  const char* p = name + 1 + prefix_length();
  if (!is_digest(p) || p[kCacheDigestDigits] != '.') return false;
  p += kCacheDigestDigits + 1;
  size_t kind_length = strlen(kind);
  return strncmp(p, kind, kind_length) == 0 && p[kind_length] == '.' && p[kind_length + 1] != '\0';
}

// ".<copy>.<kind>." and more, for a copy of any name: what runs of any
// launcher put beside their copies.
bool is_beside_any_copy(const char* name, const char* kind) {
  if (name[0] != '.') return false;
  size_t kind_length = strlen(kind);
  for (const char* dot = strchr(name + 1, '.'); dot != nullptr; dot = strchr(dot + 1, '.')) {
    if (strncmp(dot + 1, kind, kind_length) == 0 && dot[1 + kind_length] == '.' && dot[2 + kind_length] != '\0' &&
        is_cache_copy_name(reinterpret_cast<const unsigned char*>(name + 1), static_cast<size_t>(dot - name - 1))) {
      return true;
    }
  }
  return false;
}

bool is_lock_name(const char* name) {
  size_t length = strlen(name);
  size_t suffix = sizeof kLockSuffix - 1;
  return length > suffix && strcmp(name + length - suffix, kLockSuffix) == 0;
}

// A whole copy of this user's, removed only under its exclusive lock,
// which no run of it holds then. Whatever else a run found at a copy's
// name and set aside (a file, a link) is simply unlinked.
// Whether it went.
bool evict_copy(int directory, const char* name, bool set_aside, bool (*stop_early)()) {
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != geteuid()) return false;
  if (!S_ISDIR(status.st_mode)) return set_aside && unlinkat(directory, name, 0) == 0;
  int copy = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (copy < 0) return false;
  bool evicted = flock(copy, LOCK_EX | LOCK_NB) == 0 && reclaim_tree_at(directory, name, stop_early) == 0;
  close(copy);
  return evicted;
}

// Another version goes with the file that noted its last use.
bool evict_other_version(int directory, const char* name, bool (*stop_early)()) {
  if (!evict_copy(directory, name, false, stop_early)) return false;
  forget_cache_copy_use(directory, name);
  return true;
}

bool never_stop() { return false; }

// Whether the sweep while the program ran went through the whole root.
bool swept_whole = false;

int sweep(bool (*stop_early)(), bool partial_only = false) {
  int root = cache_root_descriptor();
  if (root < 0 || stop_early()) return 0;
  int directory = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  alignas(8) char buffer[kListingBufferSize];
  DirectoryListing listing{directory, buffer, sizeof buffer};
  int removed = 0;
  bool whole = true;
  while (const char* name = next_entry(listing)) {
    if (stop_early()) {
      whole = false;
      break;
    }
    bool went = false;
    if (is_beside(name, "partial") && is_lock_name(name)) {
      went = reclaim_ended_run(directory, name, stop_early);
    } else if (partial_only) {
      continue;
    } else if (is_other_version(name)) {
      went = evict_other_version(directory, name, stop_early);
    } else if (is_beside(name, "damaged")) {
      went = evict_copy(directory, name, true, stop_early);
    }
    if (went) ++removed;
  }
  swept_whole = whole && !listing.failed;
  close(directory);
  return removed;
}

}  // namespace

void sweep_cache_copies() { (void)sweep(sweep_must_stop); }

void finish_cache_sweep() {
  if (!swept_whole) (void)sweep(never_stop, true);
}

int sweep_cache_copies_for_room() { return sweep(never_stop); }

bool sweep_leftover_beside_any_copy(int directory, const char* name, bool (*stop_early)()) {
  if (is_beside_any_copy(name, "damaged")) return evict_copy(directory, name, true, stop_early);
  if (is_beside_any_copy(name, "partial") && is_lock_name(name)) return reclaim_ended_run(directory, name, stop_early);
  return false;
}
