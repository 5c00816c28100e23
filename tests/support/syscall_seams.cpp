#include "tests/support/syscall_seams.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int __real_access(const char* path, int mode);
int __real_mkdir(const char* path, mode_t mode);
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
int __real_fclose(FILE* stream);
int __real_fchmod(int fd, mode_t mode);
int __real_fstat(int fd, struct stat* status);
char* __real_strdup(const char* text);
}

namespace torvel_test::seams {

Fault fstat_fault;
Fault fchmod_fault;
Fault fwrite_fault;
Fault fclose_fault;
Fault strdup_fault;
Fault mkdir_fault;

namespace {

bool recording = false;
std::string recording_root;
std::vector<std::string> calls;

std::string shown_path(const char* path) {
  std::string text = path;
  if (text == recording_root) return ".";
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
  if (fault.count <= 0) return false;
  if (fault.after > 0) {
    --fault.after;
    return false;
  }
  --fault.count;
  errno = fault.error;
  return true;
}

bool is_standard_stream(FILE* stream) { return stream == stdout || stream == stderr; }

}  // namespace

void start_recording(const std::string& root) {
  recording_root = root;
  calls.clear();
  recording = true;
}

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
  int result = take(mkdir_fault) ? -1 : __real_mkdir(path, mode);
  record_path_call("mkdir", path, result);
  return result;
}

extern "C" size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  if (is_standard_stream(stream)) return __real_fwrite(data, size, count, stream);
  record("fwrite " + std::to_string(size * count));
  if (take(fwrite_fault)) return 0;
  return __real_fwrite(data, size, count, stream);
}

extern "C" int __wrap_fclose(FILE* stream) {
  if (is_standard_stream(stream)) return __real_fclose(stream);
  record("fclose");
  int result = __real_fclose(stream);
  if (take(fclose_fault)) return EOF;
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
