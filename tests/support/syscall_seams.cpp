/*
 * Stands between the calling code and eight C library functions, so that a test can see the order
 * of calls and make chosen ones fail. Each wrapper notes its call if it is one that gets recorded,
 * asks its fault, if it has one, whether to fail, and otherwise goes on to the real function. The
 * wrapped open also marks which descriptors the write and close wrappers attend to. Log, marks and
 * faults are plain globals without locking.
 */
#include "tests/support/syscall_seams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// With --wrap=NAME the linker sends calls of NAME to __wrap_NAME and resolves __real_NAME to the
// library's own function, so these need declarations but no bodies.
int __real_access(const char* path, int mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_open(const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_close(int fd);
int __real_fchmod(int fd, mode_t mode);
int __real_fstat(int fd, struct stat* status);
char* __real_strdup(const char* text);
}

namespace torvel_test::seams {

Fault fstat_fault;
Fault fchmod_fault;
Fault write_fault;
Fault close_fault;
Fault strdup_fault;
Fault mkdir_fault;

namespace {

bool recording = false;
std::string recording_root;
std::vector<std::string> calls;

std::string shown_path(const char* path) {
  std::string text = path;
  if (text == recording_root) return ".";
  // The slash is part of the comparison, so with root "/t/r" the path "/t/r/a" becomes "a" while
  // "/t/rx/a" stays whole. A root given with a trailing slash would not match the paths below it.
  if (text.compare(0, recording_root.size() + 1, recording_root + "/") == 0) {
    return text.substr(recording_root.size() + 1);
  }
  return text;
}

void record(const std::string& line) {
  if (recording) calls.push_back(line);
}

// Takes one failure from fault if any is left; errno is set for it.
bool take(Fault& fault) {
  // With after = 2 and count = 1, two calls pass, the third fails and the fourth passes again.
  // While count is 0, after is not used up.
  if (fault.count <= 0) return false;
  if (fault.after > 0) {
    --fault.after;
    return false;
  }
  --fault.count;
  errno = fault.error;
  return true;
}

// The descriptors of files opened anew for writing (O_TRUNC): extraction's.
// Writes and closes of every other descriptor pass through unseen.
constexpr int kTrackedDescriptors = 1024;
bool is_written_file[kTrackedDescriptors];

bool is_tracked(int fd) { return fd >= 0 && fd < kTrackedDescriptors && is_written_file[fd]; }

}  // namespace

void start_recording(const std::string& root) {
  recording_root = root;
  calls.clear();
  recording = true;
}

// The lines gathered so far stay readable until the next start_recording.
void stop_recording() { recording = false; }

const std::vector<std::string>& recorded_calls() { return calls; }

}  // namespace torvel_test::seams

using namespace torvel_test::seams;

namespace {

// Recording must not change the errno a failed call leaves.
void record_path_call(const char* call, const char* path, int result) {
  int saved_errno = errno;
  record(std::string(call) + " " + shown_path(path) + (result == 0 ? " ok" : " fails"));
  errno = saved_errno;
}

}  // namespace

extern "C" int __wrap_access(const char* path, int mode) {
  int result = __real_access(path, mode);
  record_path_call("access", path, result);
  return result;
}

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  // A taken fault skips the real call, so no directory appears.
  int result = take(mkdir_fault) ? -1 : __real_mkdir(path, mode);
  record_path_call("mkdir", path, result);
  return result;
}

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  int fd = __real_open(path, flags, mode);
  // Set on every successful open, not only for O_TRUNC, so a reused number does not keep the mark
  // of an earlier file.
  if (fd >= 0 && fd < kTrackedDescriptors) is_written_file[fd] = (flags & O_TRUNC) != 0;
  return fd;
}

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (!is_tracked(fd)) return __real_write(fd, data, size);
  // Noted before the fault is taken, so a failing write is listed too, with the size asked for,
  // and errno is set last.
  record("write " + std::to_string(size));
  if (take(write_fault)) return -1;
  return __real_write(fd, data, size);
}

extern "C" int __wrap_close(int fd) {
  if (!is_tracked(fd)) return __real_close(fd);
  is_written_file[fd] = false;
  record("close");
  // The descriptor is really closed even when a failure is reported, and take comes afterwards so
  // that its errno is the one the caller sees.
  int result = __real_close(fd);
  if (take(close_fault)) return -1;
  return result;
}

extern "C" int __wrap_fstat(int fd, struct stat* status) {
  record("fstat");
  if (take(fstat_fault)) return -1;
  return __real_fstat(fd, status);
}

extern "C" int __wrap_fchmod(int fd, mode_t mode) {
  char octal[16];
  snprintf(octal, sizeof octal, "%04o", mode);
  record(std::string("fchmod ") + octal);
  if (take(fchmod_fault)) return -1;
  return __real_fchmod(fd, mode);
}

extern "C" char* __wrap_strdup(const char* text) {
  if (take(strdup_fault)) return nullptr;
  return __real_strdup(text);
}
