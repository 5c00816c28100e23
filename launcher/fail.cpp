#include "launcher/fail.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void (*volatile failure_cleanup)();

struct {
  FailedStep step;
  const char* path;
  int error;
} out_of_space;

// Every failure removes what the run wrote before its message, so the
// message is the last thing a failed run does.
void clean_up_failed_run() {
  if (failure_cleanup != nullptr) failure_cleanup();
}

// The C library's text for an error: a constant string, neither translated
// nor allocated, the same the child writes after a failed exec.
const char* system_text(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

void report_open_for_write(const char* path, int error) {
  if (error == 0) {
    dprintf(2, "Error, failed to open '%s' for writing.\n", path);
  } else {
    dprintf(2, "Error, failed to open '%s' for writing: %s\n", path, system_text(error));
  }
}

const char kUnpackFailure[] = "Error, couldn't unpack file to target path.";

}  // namespace

void set_failure_cleanup(void (*cleanup)()) { failure_cleanup = cleanup; }

void run_failure_cleanup() { clean_up_failed_run(); }

void fail(const char* message) {
  clean_up_failed_run();
  dprintf(1, "%s\n", message);
  exit(2);
}

void fail_with_errno(const char* label, int error) {
  clean_up_failed_run();
  report_errno(label, error);
  exit(2);
}

void fail_unpack(int error) { fail_with_errno(kUnpackFailure, error); }

void fail_open_for_write(const char* path, int error) {
  clean_up_failed_run();
  report_open_for_write(path, error);
  exit(2);
}

void fail_no_unpack_place(const char* reasons) {
  clean_up_failed_run();
  dprintf(2, "Error, couldn't find a place to unpack into that lets the program run: %s.\n", reasons);
  exit(2);
}

void fail_unsafe_directory(const char* directory, const char* problem_directory, const char* reason, int error) {
  clean_up_failed_run();
  if (error != 0) {
    dprintf(2, "Error, '%s' is not safe to unpack into: '%s' %s: %s.\n", directory, problem_directory, reason,
            strerror(error));
  } else {
    dprintf(2, "Error, '%s' is not safe to unpack into: '%s' %s.\n", directory, problem_directory, reason);
  }
  exit(2);
}

void fail_entry_below_earlier(const char* path) {
  clean_up_failed_run();
  dprintf(1, "Error, entry '%s' lies below a link or file unpacked before it.\n", path);
  exit(2);
}

void fail_entry_over_earlier_link(const char* path) {
  clean_up_failed_run();
  dprintf(1, "Error, entry '%s' names a link unpacked before it.\n", path);
  exit(2);
}

void fail_does_not_fit(const char* what, const char* text, size_t capacity) {
  clean_up_failed_run();
  dprintf(2, "Error, %s '%s' is longer than %zu characters.\n", what, text, capacity - 1);
  exit(2);
}

void fail_command_too_long(size_t capacity) {
  clean_up_failed_run();
  dprintf(2, "Error, the packed command and variables take more than %zu bytes once {DIR} and {SELF} are put in.\n",
          capacity);
  exit(2);
}

void fail_entry_path_too_long(const char* entry, const char* directory, size_t capacity) {
  clean_up_failed_run();
  dprintf(2, "Error, path of entry '%s' below '%s' is longer than %zu characters.\n", entry, directory,
          capacity - 1);
  exit(2);
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

void note_out_of_space(FailedStep step, const char* path, int error) { out_of_space = {step, path, error}; }

void fail_out_of_space(const char* directory) {
  clean_up_failed_run();
  if (out_of_space.step == FailedStep::kOpenForWrite) {
    report_open_for_write(out_of_space.path, out_of_space.error);
  } else {
    report_errno(kUnpackFailure, out_of_space.error);
  }
  dprintf(2, "Error, couldn't fill '%s': %s, even after removing what ended runs left behind.\n", directory,
          strerror(out_of_space.error));
  exit(2);
}

void fail_spec_expansion(const char* spec) {
  dprintf(2, "Error, couldn't runtime expand spec '%s'.\n", spec);
  abort();
}

void report_errno(const char* label, int error) {
  dprintf(2, "%s: %s\n", label, strerror(error));
}

namespace {

void write_text(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(2, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

const char* wait_error_text(int error) {
  switch (error) {
    case ECHILD: return "No child processes";
    case EINTR: return "Interrupted system call";
    case EINVAL: return "Invalid argument";
    default: return "Unknown error";
  }
}

}  // namespace

void report_errno_signal_safe(const char* label, int error) {
  write_text(label);
  write_text(": ");
  write_text(wait_error_text(error));
  write_text("\n");
}
