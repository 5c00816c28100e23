#include "launcher/cache_prune.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "launcher/cache_copy.h"
#include "launcher/cache_sweep.h"
#include "launcher/child.h"
#include "launcher/file_identity.h"
#include "launcher/reclaim_leftovers.h"
#include "lowlevel/bounded_string.h"
#include "lowlevel/directory_listing.h"
#include "lowlevel/remove_tree.h"
#include "lowlevel/self_path.h"
#include "payload/block_format.h"

namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr unsigned kPruneListingBufferSize = 8192;
// "." copy ".used" and the NUL, for the longest copy name.
constexpr size_t kUsedNameSize = 1 + kMaxCacheNameLength + sizeof kUsedSuffix;

bool is_copy_name(const char* name) {
  return is_cache_copy_name(reinterpret_cast<const unsigned char*>(name), strlen(name));
}

// Whether `then` lies in the day before `now`. A time ahead of now, as a
// clock put back leaves it, does not: it is set right by the next write.
bool is_within_a_day(const struct timespec& then, const struct timespec& now) {
  const int64_t age = now.tv_sec - then.tv_sec;
  return age >= 0 && age < kSecondsPerDay;
}

bool is_unused_for(const struct timespec& last_use, const struct timespec& now, uint32_t keep_days) {
  return now.tv_sec - last_use.tv_sec > static_cast<int64_t>(keep_days) * kSecondsPerDay;
}

bool compose_used_name(char* out, size_t capacity, const char* copy) {
  return str_copy_bounded(out, ".", capacity) && str_append_bounded(out, copy, capacity) &&
         str_append_bounded(out, kUsedSuffix, capacity);
}

// The length of the copy's name in ".<copy>.used"; 0 for any other name.
size_t used_copy_length(const char* name) {
  const size_t length = strlen(name);
  const size_t suffix = sizeof kUsedSuffix - 1;
  if (name[0] != '.' || length <= 1 + suffix || strcmp(name + length - suffix, kUsedSuffix) != 0) return 0;
  const size_t copy_length = length - 1 - suffix;
  return is_cache_copy_name(reinterpret_cast<const unsigned char*>(name + 1), copy_length) ? copy_length : 0;
}

// A file of this run's below `directory` made, or, when it `exists`, its
// times set to now; never through a link.
void mark_now(int directory, const char* name, bool exists) {
  if (exists) {
    (void)utimensat(directory, name, nullptr, AT_SYMLINK_NOFOLLOW);
    return;
  }
  int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// When the copy whose top is `top` was last used: its last-use file's
// modification time; for a copy of a launcher that kept none, when its top
// last changed (its publication, as no run writes in it).
struct timespec last_use_of(int root, const char* copy, const struct stat& top) {
  char used[kUsedNameSize];
  struct stat status;
  if (compose_used_name(used, sizeof used, copy) && fstatat(root, used, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode)) {
    return status.st_mtim;
  }
  return top.st_ctim;
}

// A copy of this user's that nobody used for keep_days goes aside, so that
// a removal cut short leaves nothing under its name, and is removed from
// there. Under its exclusive lock, which no run holds then, and only while
// its name still names the directory locked and it is still unused: a run
// may have started from it since, or set it aside and published another.
// Whether it went from its name.
bool prune_copy(int root, const char* name, const struct timespec& now, uint32_t keep_days,
                bool (*stop_early)()) {
  struct stat top;
  if (fstatat(root, name, &top, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(top.st_mode) || top.st_uid != geteuid() ||
      !is_unused_for(last_use_of(root, name, top), now, keep_days)) {
    return false;
  }
  int copy = openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (copy < 0) return false;
  struct stat locked;
  struct stat named;
  char aside[kPathBufferSize];
  const bool set_aside = flock(copy, LOCK_EX | LOCK_NB) == 0 && fstat(copy, &locked) == 0 &&
                         fstatat(root, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(locked, named) &&
                         is_unused_for(last_use_of(root, name, locked), now, keep_days) &&
                         compose_aside_name(aside, sizeof aside, name) && renameat(root, name, root, aside) == 0;
  if (set_aside) {
    forget_cache_copy_use(root, name);
    (void)reclaim_tree_at(root, aside, stop_early);
  }
  close(copy);
  return set_aside;
}

// A last-use file whose copy is gone, as a launcher that keeps none leaves
// it when it sweeps that copy as another version: removed once it is as
// old as a copy that goes.
bool forget_use_of_gone_copy(int root, const char* name, size_t copy_length, const struct timespec& now,
                             uint32_t keep_days) {
  char copy[kMaxCacheNameLength + 1];
  memcpy(copy, name + 1, copy_length);
  copy[copy_length] = '\0';
  struct stat status;
  if (fstatat(root, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != geteuid() || !is_unused_for(status.st_mtim, now, keep_days)) {
    return false;
  }
  struct stat copy_status;
  if (fstatat(root, copy, &copy_status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return unlinkat(root, name, 0) == 0;
}

// Whether what `name` names went.
bool prune_entry(int root, const char* name, const struct timespec& now, uint32_t keep_days, bool (*stop_early)()) {
  if (is_copy_name(name)) return strcmp(name, cache_copy_name) != 0 && prune_copy(root, name, now, keep_days, stop_early);
  const size_t used_copy = used_copy_length(name);
  if (used_copy != 0) return forget_use_of_gone_copy(root, name, used_copy, now, keep_days);
  return sweep_leftover_beside_any_copy(root, name, stop_early);
}

}  // namespace

void note_cache_copy_used() {
  const int root = cache_root_descriptor();
  char used[kUsedNameSize];
  if (root < 0 || !compose_used_name(used, sizeof used, cache_copy_name)) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat status;
  const bool exists = fstatat(root, used, &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return;
  if (exists && (!S_ISREG(status.st_mode) || is_within_a_day(status.st_mtim, now))) return;
  mark_now(root, used, exists);
}

void forget_cache_copy_use(int root, const char* copy) {
  char used[kUsedNameSize];
  if (compose_used_name(used, sizeof used, copy)) (void)unlinkat(root, used, 0);
}

void prune_unused_cache_copies(uint32_t keep_days) {
  const int root = cache_root_descriptor();
  if (keep_days == 0 || root < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat stamp;
  const bool stamped = fstatat(root, kPruneStampName, &stamp, AT_SYMLINK_NOFOLLOW) == 0;
  if (stamped && is_within_a_day(stamp.st_mtim, now)) return;
  // Nothing can go from a root that cannot be written into, and no stamp
  // could say a pass went through it: every run would go through it again.
  if (faccessat(root, ".", W_OK, AT_EACCESS) != 0) return;
  if (prune_cache_root(root, now, keep_days, sweep_must_stop)) mark_now(root, kPruneStampName, stamped);
}

bool prune_cache_root(int root, const struct timespec& now, uint32_t keep_days, bool (*stop_early)()) {
  if (stop_early()) return false;
  // A listing of its own: the root's descriptor is shared with the sweep.
  int directory = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  alignas(8) char buffer[kPruneListingBufferSize];
  DirectoryListing listing{directory, buffer, sizeof buffer};
  int entries_read = 0;
  int removals = 0;
  bool whole = false;
  while (entries_read < kPruneEntriesPerRun && removals < kPruneRemovalsPerRun) {
    const char* name = next_entry(listing);
    if (name == nullptr) {
      whole = !listing.failed;
      break;
    }
    ++entries_read;
    if (stop_early()) break;
    if (prune_entry(directory, name, now, keep_days, stop_early)) ++removals;
  }
  close(directory);
  return whole;
}
