#include "launcher/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/run_state.h"
#include "paths/bounded_string.h"

char lock_path[kPathBufferSize];

static int move_above_floor(int fd) {
  int moved = fcntl(fd, F_DUPFD, kLockDescriptorFloor);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

void create_run_lock() {
  char path[kPathBufferSize];
  if (!str_copy_bounded(path, target_dir, sizeof path) ||
      !str_append_bounded(path, kLockSuffix, sizeof path)) {
    return;
  }
  // Not close-on-exec: the program inherits the lock.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  if (flock(fd, LOCK_SH) != 0) {
    close(fd);
    unlink(path);
    return;
  }
  move_above_floor(fd);
  (void)str_copy_bounded(lock_path, path, sizeof lock_path);
}

// A tree that could not be removed keeps its lock file, so a later run can
// still reclaim it.
void remove_run_lock() {
  if (lock_path[0] == '\0') return;
  struct stat status;
  int saved_errno = errno;
  if (fstatat(AT_FDCWD, target_dir, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    (void)unlink(lock_path);
  }
  errno = saved_errno;
}
