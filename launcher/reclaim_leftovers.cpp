/*
 * Sweeps the temporary directory for runs that ended without cleaning up. Each listed name must
 * have the exact lock file form, then the file must be old enough and this user's, and its lock
 * must be free; only then does the run's tree go, and the lock file after it. Both entry points
 * share one sweep and differ in the limit on removals and in what can stop it early.
 */
#include "launcher/reclaim_leftovers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "launcher/child.h"
#include "launcher/file_identity.h"
#include "launcher/run_directory.h"
#include "lowlevel/directory_listing.h"
#include "lowlevel/remove_tree.h"

namespace {

constexpr unsigned kSweepListingBufferSize = 8192;
constexpr size_t kTokenLength = 11;
constexpr size_t kMicrosecondDigits = 6;
constexpr char kRunPrefix[] = "onefile_";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}

// Skips count characters that satisfy accept; nullptr when one does not.
const char* skip_run(const char* p, size_t count, bool (*accept)(char)) {
  // A NUL satisfies neither test used here, so a short name ends the walk before its end is
  // passed.
  for (size_t i = 0; i < count; ++i, ++p) {
    if (!accept(*p)) return nullptr;
  }
  return p;
}

// A real function rather than null: sweep calls it unconditionally, and the tree removal repairs
// directory permissions only when it is given one.
bool never() { return false; }

bool is_old_file_of_ours(const struct stat& status) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // A run creates its lock file before locking it, so a fresh one may look free while its run is
  // starting. An age of exactly 60 seconds is still too young; 61 passes.
  return S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
         now.tv_sec - status.st_mtim.tv_sec > kLeftoverMinimumAgeSeconds;
}

// Takes the lock file's exclusive lock without waiting; -1 while its run
// (or anything the run's program started) still holds it.
int lock_ended_run(int directory, const char* lock_name, const struct stat& expected) {
  // O_NONBLOCK keeps a FIFO put under this name from blocking the open.
  int fd = openat(directory, lock_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status;
  // The opened file must be the one whose owner and age were checked, not another that took its
  // name since.
  if (fstat(fd, &status) != 0 || !same_file(status, expected) ||
      flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool reclaim_ended_run(int directory, const char* lock_name, bool (*stop_early)()) {
  struct stat lock_status;
  if (fstatat(directory, lock_name, &lock_status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !is_old_file_of_ours(lock_status)) {
    return false;
  }
  int lock = lock_ended_run(directory, lock_name, lock_status);
  if (lock < 0) return false;
  char run_name[256];
  // The name must end in kLockSuffix, as is_leftover_lock_name ensures; otherwise this length is
  // wrong.
  size_t length = strlen(lock_name) - (sizeof kLockSuffix - 1);
  memcpy(run_name, lock_name, length);
  run_name[length] = '\0';
  struct stat run_status;
  bool run_exists = fstatat(directory, run_name, &run_status, AT_SYMLINK_NOFOLLOW) == 0;
  // reclaim_tree_at returns 0 even when the final removal of the directory failed, so a second
  // look confirms it is gone.
  bool removable = !run_exists ||
                   (S_ISDIR(run_status.st_mode) && run_status.st_uid == geteuid() &&
                    reclaim_tree_at(directory, run_name, stop_early) == 0 &&
                    fstatat(directory, run_name, &run_status, AT_SYMLINK_NOFOLLOW) != 0);
  // Last, and still under the lock: a tree only partly removed keeps its lock file, by which a
  // later sweep finds it again.
  if (removable) (void)unlinkat(directory, lock_name, 0);
  close(lock);
  return removable;
}

namespace {

// Only a trusted temporary directory is swept: in any other, someone else
// could steer the removal.
int open_temp_directory() {
  if (!temp_directory_is_trusted()) return -1;
  // Opening "." gives the listing its own read position, and closing it leaves the shared
  // descriptor open.
  return openat(temp_directory_descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool is_leftover_lock_name(const char* name) {
  if (strncmp(name, kRunPrefix, sizeof kRunPrefix - 1) != 0) return false;
  const char* p = name + sizeof kRunPrefix - 1;
  if (!is_digit(*p)) return false;
  while (is_digit(*p)) ++p;
  if (*p++ != '_') return false;
  // The token may itself hold "_", so fields are measured by length:
  // "onefile_4711_012345_abcDEF-_123.lock" passes.
  p = skip_run(p, kMicrosecondDigits, is_digit);
  if (p == nullptr || *p++ != '_') return false;
  p = skip_run(p, kTokenLength, is_token_character);
  return p != nullptr && strcmp(p, kLockSuffix) == 0;
}

namespace {

// Up to kReclaimEntriesPerRun names and max_removals removals; the count of
// runs removed.
int sweep(int max_removals, bool (*stop_early)()) {
  int directory = open_temp_directory();
  if (directory < 0) return 0;
  alignas(8) char buffer[kSweepListingBufferSize];
  DirectoryListing listing{directory, buffer, sizeof buffer};
  int entries_read = 0;
  int removals = 0;
  while (entries_read < kReclaimEntriesPerRun && removals < max_removals) {
    const char* name = next_entry(listing);
    if (name == nullptr) break;
    ++entries_read;
    if (stop_early()) break;
    if (is_leftover_lock_name(name) && reclaim_ended_run(directory, name, stop_early)) ++removals;
  }
  close(directory);
  return removals;
}

}  // namespace

void reclaim_leftovers() {
  if (sweep_must_stop()) return;
  (void)sweep(kReclaimRemovalsPerRun, sweep_must_stop);
}

// Lifts only the limit on removals; the limit on entries read still holds.
int reclaim_leftovers_for_room() { return sweep(INT_MAX, never); }
