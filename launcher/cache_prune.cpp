#include "launcher/cache_prune.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "launcher/cache_copy.h"
#include "paths/bounded_string.h"
#include "payload/block_format.h"

namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
// "." copy ".used" and the NUL, for the longest copy name.
constexpr size_t kUsedNameSize = 1 + kMaxCacheNameLength + sizeof kUsedSuffix;

// Whether `then` lies in the day before `now`. A time ahead of now, as a
// clock put back leaves it, does not: it is set right by the next write.
bool is_within_a_day(const struct timespec& then, const struct timespec& now) {
  const int64_t age = now.tv_sec - then.tv_sec;
  return age >= 0 && age < kSecondsPerDay;
}

bool compose_used_name(char* out, size_t capacity, const char* copy) {
  return str_copy_bounded(out, ".", capacity) && str_append_bounded(out, copy, capacity) &&
         str_append_bounded(out, kUsedSuffix, capacity);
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
