#include "launcher/run_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/fail.h"
#include "launcher/signals.h"
#include "launcher/trusted_directory.h"
#include "lowlevel/bounded_string.h"
#include "lowlevel/expand_spec.h"
#include "lowlevel/remove_tree.h"

const char target_spec[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";
char target_dir[kPathBufferSize];
char temp_directory[kPathBufferSize];

char* created_dirs[kCreatedDirsCapacity];
int created_dirs_count;

char lock_path[kPathBufferSize];
static int lock_descriptor = -1;
// The run directory itself, held with a shared flock the same way.
static int directory_lock_descriptor = -1;

namespace {

// What follows the temporary directory in target_dir: "/" and the run's
// own name, which the spec puts last.
char run_name[kPathBufferSize];
// target_dir as named below the temporary directory, while a caching run
// names it elsewhere; empty otherwise.
char named_below_temp[kPathBufferSize];

}  // namespace

void xname_run_directory() {
  if (!expand_spec(target_dir, target_spec, sizeof target_dir)) fail_spec_expansion(target_spec);
  // target_spec puts a "/" between the two.
  memcpy(temp_directory, target_dir, sizeof temp_directory);
  char* slash = strrchr(temp_directory, '/');
  memcpy(run_name, slash, strlen(slash) + 1);
  if (slash == temp_directory) {
    slash[1] = '\0';  // directly below "/"
  } else {
    *slash = '\0';
  }
}

namespace {

// The checked temporary directory, once a walk passed: its descriptor,
// and temp_directory then holds its canonical path.
int temp_fd = -1;

}  // namespace

bool temp_directory_is_trusted() {
  if (temp_fd >= 0) return true;
  TrustVerdict verdict;
  char canonical[kPathBufferSize];
  int fd = open_trusted_directory(temp_directory, 0, canonical, &verdict);
  if (fd < 0) return false;
  temp_fd = fd;
  memcpy(temp_directory, canonical, sizeof temp_directory);
  return true;
}

int temp_directory_descriptor() { return temp_fd; }

void xname_run_directory_below(int fd, const char* canonical) {
  char named[kPathBufferSize];
  if (!str_copy_bounded(named, strcmp(canonical, "/") == 0 ? "" : canonical, sizeof named) ||
      !str_append_bounded(named, run_name, sizeof named)) {
    fail_does_not_fit("path", run_name, sizeof named);
  }
  if (temp_fd >= 0 && temp_fd != fd) close(temp_fd);
  temp_fd = fd;
  memcpy(temp_directory, canonical, sizeof temp_directory);
  memcpy(target_dir, named, sizeof target_dir);
}

void xname_run_directory_in(const char* directory, const char* name) {
  char named[kPathBufferSize];
  if (!str_copy_bounded(named, directory, sizeof named) || !str_append_bounded(named, "/", sizeof named) ||
      !str_append_bounded(named, name, sizeof named)) {
    fail_does_not_fit("path", name, sizeof named);
  }
  if (named_below_temp[0] == '\0') memcpy(named_below_temp, target_dir, sizeof named_below_temp);
  memcpy(target_dir, named, sizeof target_dir);
}

void name_run_directory_below_temp() {
  if (named_below_temp[0] == '\0') return;
  memcpy(target_dir, named_below_temp, sizeof target_dir);
  named_below_temp[0] = '\0';
}

// ---------------------------------------------- creating directories

void register_created_dir(const char* path) {
  if (created_dirs_count >= kCreatedDirsCapacity) return;
  char* copy = strdup(path);
  if (copy == nullptr) return;  // the directory simply goes unrecorded
  created_dirs[created_dirs_count++] = copy;
}

void forget_created_dirs() {
  for (int i = 0; i < created_dirs_count; ++i) free(created_dirs[i]);
  created_dirs_count = 0;
}

namespace {

// Below the run directory everything is this run's own: what exists there
// and is not a directory is an entry it wrote.
bool is_below_run_directory(const char* path) {
  size_t length = strlen(target_dir);
  return length > 0 && strncmp(path, target_dir, length) == 0 && path[length] == '/';
}

}  // namespace

bool make_dir_once(const char* path) {
  for (int i = 0; i < created_dirs_count; ++i) {
    if (strcmp(created_dirs[i], path) == 0) return true;
  }
  if (access(path, F_OK) != 0) {
    if (mkdir(path, 0700) != 0) return false;
  } else if (is_below_run_directory(path)) {
    // A link or file unpacked earlier where a directory is wanted: nothing
    // may be written through it.
    struct stat status;
    if (fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(status.st_mode)) {
      errno = S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
      return false;
    }
  }
  register_created_dir(path);
  return true;
}

namespace {

// The last "/" of path other than one in the first position, or nullptr.
char* last_cut_point(char* path) {
  size_t length = strlen(path);
  for (size_t i = length; i-- > 1;) {
    if (path[i] == '/') return path + i;
  }
  return nullptr;
}

}  // namespace

// Tries the innermost parent first and goes outwards only as far as
// creating fails, then makes the failed levels again on the way back in.
// Iterative, so a very deep missing directory costs no stack.
int xmake_parent_dirs(const char* path) {
  char dir[kPathBufferSize];
  if (!str_copy_bounded(dir, path, sizeof dir)) fail_does_not_fit("path", path, sizeof dir);
  int failed_levels = 0;
  bool stopped_on_success = false;
  for (char* cut = last_cut_point(dir); cut != nullptr; cut = last_cut_point(dir)) {
    *cut = '\0';
    if (make_dir_once(dir)) {
      stopped_on_success = true;
      break;
    }
    ++failed_levels;
  }
  if (failed_levels == 0) return 0;
  // Each cut left its NUL at the current end: restoring it gives the next
  // level inwards.
  if (stopped_on_success) dir[strlen(dir)] = '/';
  int error = 0;
  for (int level = failed_levels; level > 0; --level) {
    // Further in, a failure only follows from the one further out.
    if (!make_dir_once(dir) && error == 0) error = errno;
    if (level > 1) dir[strlen(dir)] = '/';
  }
  return error;
}

int creation_error(int error, int parents_error) {
  return error == ENOENT && parents_error != 0 ? parents_error : error;
}

// ------------------------------------------------------- the lock file

namespace {

int move_above_floor(int fd) {
  int moved = fcntl(fd, F_DUPFD, kLockDescriptorFloor);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

// Creates and locks the lock file; on any failure the run goes on without
// one, silently.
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
  lock_descriptor = move_above_floor(fd);
  (void)str_copy_bounded(lock_path, path, sizeof lock_path);
}

// The launcher's own holds on the run, the lock file's and the
// directory's; what its program inherited stays held.
void release_run_locks() {
  if (lock_descriptor >= 0) close(lock_descriptor);
  if (directory_lock_descriptor >= 0) close(directory_lock_descriptor);
  lock_descriptor = directory_lock_descriptor = -1;
}

// A shared flock on the run directory itself, inherited by the program
// like the lock file's: cleaners of temporary directories that honour
// locks leave a locked directory's files alone, however old they look.
// Silent when it cannot be had.
void lock_run_directory() {
  int fd = open(target_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return;
  if (flock(fd, LOCK_SH) != 0) {
    close(fd);
    return;
  }
  directory_lock_descriptor = move_above_floor(fd);
}

// Whether a process other than this one still holds the run's lock: a
// helper the program left running that still uses the application's files.
// The launcher gives up its own descriptor first; when the exclusive lock
// is had, it is kept in `taken` through the removal, so no sweep of another
// run steps in. A lock file that cannot be opened is held by nobody.
bool lock_held_by_others(int* taken) {
  *taken = -1;
  if (lock_path[0] == '\0') return false;
  release_run_locks();
  int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return true;
  }
  *taken = fd;
  return false;
}

// Closes and removes a lock file whose directory was never made.
void drop_run_lock() {
  if (lock_path[0] == '\0') return;
  (void)unlink(lock_path);
  lock_path[0] = '\0';
  release_run_locks();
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

}  // namespace

// ------------------------------------------------------------- the run

bool xcreate_run_directory() {
  int parents_error = xmake_parent_dirs(target_dir);
  // A stop request in between must find the lock file and the directory
  // either not yet made or already marked for removal.
  sigset_t previous;
  block_handled_signals(&previous);
  create_run_lock();
  if (mkdir(target_dir, 0700) != 0) {
    int error = creation_error(errno, parents_error);
    drop_run_lock();
    if (!is_out_of_space(error)) fail_open_for_write(target_dir, error);
    restore_signal_mask(&previous);
    note_out_of_space(FailedStep::kOpenForWrite, target_dir, error);
    return false;
  }
  register_created_dir(target_dir);
  lock_run_directory();
  note_run_made(RunMade::kRunDirectory);
  restore_signal_mask(&previous);
  return true;
}

// Left in place, lock file and all, while someone else holds the lock: the
// leftover sweep of a later run reclaims it once the lock is free. The
// handlers are held back throughout: a nested removal would find this
// run's own exclusive lock and take it for someone else's.
void remove_run_directory() {
  int saved_errno = errno;
  sigset_t previous;
  block_handled_signals(&previous);
  int taken;
  if (!lock_held_by_others(&taken)) {
    (void)remove_tree(target_dir);
    remove_run_lock();
  }
  if (taken >= 0) close(taken);
  restore_signal_mask(&previous);
  errno = saved_errno;
}

void discard_run_directory() {
  sigset_t previous;
  block_handled_signals(&previous);
  remove_run_directory();
  note_run_made(RunMade::kNothing);
  lock_path[0] = '\0';
  restore_signal_mask(&previous);
  forget_created_dirs();
}

void keep_run_directory() {
  sigset_t previous;
  block_handled_signals(&previous);
  note_run_made(RunMade::kNothing);
  drop_run_lock();
  restore_signal_mask(&previous);
  forget_created_dirs();
}

void hold_as_run_lock(int fd) {
  if (lock_descriptor >= 0) close(lock_descriptor);
  lock_descriptor = move_above_floor(fd);
}
