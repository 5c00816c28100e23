/*
 * Replaces a set of C library calls with versions that act on in-memory state while a run is
 * active and pass through to the real functions otherwise. run_guarded resets that state, sets the
 * jump target and calls the body; the wrappers then append to the current Run and consult the
 * directory and link sets to decide which calls fail. An exit or an exceeded cap jumps back into
 * run_guarded, which still returns what was recorded up to then. The state is global, so runs must
 * not nest or overlap.
 */
#include "extraction_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// With the linker's --wrap, calls to exit land in __wrap_exit, and __real_exit names the library's
// own function; the same holds for each pair below.
[[noreturn]] void __real_exit(int status);
int __real_vdprintf(int fd, const char* format, va_list arguments);
int __real_open(const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_close(int fd);
int __real_fstat(int fd, struct stat* status);
int __real_fchmod(int fd, mode_t mode);
int __real_symlink(const char* target, const char* path);
int __real_unlink(const char* path);
int __real_access(const char* path, int mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_fstatat(int directory, const char* path, struct stat* status, int flags);
}

namespace extraction_sink {
namespace {

// Chosen high so that it stays clear of the descriptors a process normally holds; writes to those
// still reach the real call.
constexpr int kFakeDescriptor = 1 << 20;

bool active;
jmp_buf exit_point;
Run* run;
std::set<std::string> directories;
std::set<std::string> links;
// Extraction has one file open at a time, as kFakeDescriptor.
Written* open_file;

bool is_fake(int fd) { return active && fd == kFakeDescriptor; }

size_t bytes_written;

[[noreturn]] void cap_run() {
  run->capped = true;
  longjmp(exit_point, 1);
}

}  // namespace

Run run_guarded(const std::function<void()>& body, const std::set<std::string>& existing) {
  Run result;
  run = &result;
  directories = existing;
  links.clear();
  open_file = nullptr;
  bytes_written = 0;
  active = true;
  // setjmp returns 0 on the direct call and 1 after a longjmp, so the body is not started again
  // and both ways out share the cleanup below.
  if (setjmp(exit_point) == 0) body();
  active = false;
  run = nullptr;
  return result;
}

}  // namespace extraction_sink

using namespace extraction_sink;

extern "C" {

[[noreturn]] void __wrap_exit(int status) {
  if (!active) __real_exit(status);
  run->exited = true;
  run->exit_status = status;
  longjmp(exit_point, 1);
}

// The launcher formats every message through vdprintf; dprintf too.
int __wrap_vdprintf(int fd, const char* format, va_list arguments) {
  if (!active || (fd != 1 && fd != 2)) return __real_vdprintf(fd, format, arguments);
  char* text = nullptr;
  const int result = vasprintf(&text, format, arguments);
  if (result >= 0) (fd == 1 ? run->out : run->err) += text;
  free(text);
  return result;
}

int __wrap_dprintf(int fd, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Calls the wrapper directly, because --wrap does not redirect calls made inside the C library.
  const int result = __wrap_vdprintf(fd, format, arguments);
  va_end(arguments);
  return result;
}

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (!active) return __real_open(path, flags, mode);
  size_t length = strlen(path);
  if (length == 0 || path[length - 1] == '/' || directories.count(path) != 0) {
    errno = EISDIR;
    return -1;
  }
  if ((flags & O_NOFOLLOW) && links.count(path) != 0) {
    errno = ELOOP;
    return -1;
  }
  // Checked before appending: 20000 entries are kept, and the attempt to add one more ends the
  // run.
  if (run->written.size() >= kMaxEntries) cap_run();
  run->written.push_back({Written::kFile, path, {}, {}, -1, 0});
  // Points into the vector, so no entry may be appended until the file is closed; growth could
  // move the elements.
  open_file = &run->written.back();
  return kFakeDescriptor;
}

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (!is_fake(fd)) return __real_write(fd, data, size);
  bytes_written += size;
  // The write that crosses the limit is counted but not recorded: after exactly 8388608 bytes, one
  // more byte ends the run.
  if (bytes_written > kMaxWrittenBytes) cap_run();
  open_file->content.append(static_cast<const char*>(data), size);
  if (size > open_file->largest_write) open_file->largest_write = size;
  return static_cast<ssize_t>(size);
}

int __wrap_close(int fd) {
  if (!is_fake(fd)) return __real_close(fd);
  open_file = nullptr;
  return 0;
}

int __wrap_fstat(int fd, struct stat* status) {
  if (!active || fd != kFakeDescriptor) return __real_fstat(fd, status);
  memset(status, 0, sizeof *status);
  status->st_mode = S_IFREG | 0644;
  return 0;
}

int __wrap_fchmod(int fd, mode_t mode) {
  if (!active || fd != kFakeDescriptor) return __real_fchmod(fd, mode);
  // Stays -1 unless this is called; a later call replaces the earlier mode.
  open_file->mode = static_cast<int>(mode);
  return 0;
}

int __wrap_symlink(const char* target, const char* path) {
  if (!active) return __real_symlink(target, path);
  size_t length = strlen(path);
  if (target[0] == '\0' || length == 0 || path[length - 1] == '/' || directories.count(path) != 0) {
    errno = target[0] == '\0' ? ENOENT : EEXIST;
    return -1;
  }
  if (run->written.size() >= kMaxEntries) cap_run();
  run->written.push_back({Written::kLink, path, {}, target, -1, 0});
  links.insert(path);
  return 0;
}

int __wrap_unlink(const char* path) {
  if (!active) return __real_unlink(path);
  // Reports every path as absent, even one already recorded, and leaves the records and the link
  // set alone.
  errno = ENOENT;
  return -1;
}

// Only the directories made so far exist, and they are directories.
int __wrap_fstatat(int directory, const char* path, struct stat* status, int flags) {
  if (!active) return __real_fstatat(directory, path, status, flags);
  if (directories.count(path) == 0) {
    errno = ENOENT;
    return -1;
  }
  memset(status, 0, sizeof *status);
  status->st_mode = S_IFDIR | 0700;
  return 0;
}

int __wrap_access(const char* path, int mode) {
  if (!active) return __real_access(path, mode);
  if (directories.count(path) != 0) return 0;
  errno = ENOENT;
  return -1;
}

int __wrap_mkdir(const char* path, mode_t mode) {
  if (!active) return __real_mkdir(path, mode);
  run->directory_attempts.push_back(path);
  if (directories.count(path) != 0) {
    errno = EEXIST;
    return -1;
  }
  // The parent is what comes before the last slash after the first character.
  std::string parent = path;
  size_t cut = parent.rfind('/');
  // For "/t/a/b" the cut is 4 and the parent "/t/a"; for "/t" the cut is 0, so no parent is
  // required.
  if (cut != std::string::npos && cut > 0) parent.resize(cut);
  if (cut != std::string::npos && cut > 0 && directories.count(parent) == 0) {
    errno = ENOENT;
    return -1;
  }
  directories.insert(path);
  run->made_directories.push_back(path);
  return 0;
}

}  // extern "C"
