#include "launcher/fail.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "launcher/cache_copy.h"
#include "launcher/run_directory.h"
#include "launcher/signals.h"

// A message to be written: where, its format and its arguments.
struct LastWords {
  int stream;
  const char* format;
  va_list* arguments;
};

namespace {

volatile RunMade made_by_run = RunMade::kNothing;

struct {
  FailedStep step;
  const char* path;
  int error;
} out_of_space;

// The one formatter of every message the launcher writes.
void say(const LastWords& words) { (void)vdprintf(words.stream, words.format, *words.arguments); }

void say(int stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  say(LastWords{stream, format, &arguments});
  va_end(arguments);
}

// Every failure ends here: what the run made goes before its message, so
// the message is the last thing a failed run does.
[[noreturn]] void end_saying(RunEnd end, int stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const LastWords words = {stream, format, &arguments};
  end_run(end, &words);
}

constexpr RunEnd kFailed = exit_status(kFailureStatus);
constexpr RunEnd kAborted = {RunEnd::Kind::kAbort, 0};

void remove_what_run_made() {
  switch (made_by_run) {
    case RunMade::kNothing: break;
    case RunMade::kRunDirectory: remove_run_directory(); break;
    case RunMade::kPrivateCopy: remove_private_copy(); break;
  }
  made_by_run = RunMade::kNothing;
}

bool dumps_core(int signal_number) {
  switch (signal_number) {
    case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS:
    case SIGFPE: case SIGSEGV: case SIGXCPU: case SIGXFSZ: case SIGSYS:
      return true;
    default:
      return false;
  }
}

// By signal_number as the program died of it, leaving no core of the
// launcher's own; with 128 + N where the signal cannot end it (process 1).
[[noreturn]] void die_by_signal(int signal_number) {
  if (launcher_is_process_one) _exit(128 + signal_number);
  if (dumps_core(signal_number)) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

// The C library's text for an error: a constant string, neither translated
// nor allocated, the same the child writes after a failed exec.
const char* system_text(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

const char kUnpackFailure[] = "Error, couldn't unpack file to target path.";

}  // namespace

void note_run_made(RunMade made) { made_by_run = made; }

RunMade run_made() { return made_by_run; }

void end_run(RunEnd end, const LastWords* last_words) {
  // No handler steps into the removal: a stop that comes meanwhile finds
  // nothing left to remove once it is let through, and ends the run by
  // itself. In a handler, the signals the policy covers stay held.
  sigset_t previous;
  block_handled_signals(&previous);
  remove_what_run_made();
  restore_signal_mask(&previous);
  if (last_words != nullptr) say(*last_words);
  switch (end.kind) {
    case RunEnd::Kind::kSignal: die_by_signal(end.number);
    case RunEnd::Kind::kAbort: abort();
    case RunEnd::Kind::kExit: break;
  }
  exit(end.number);
}

void fail(const char* message) { end_saying(kFailed, 1, "%s\n", message); }

void fail_with_errno(const char* label, int error) { end_saying(kFailed, 2, "%s: %s\n", label, strerror(error)); }

void fail_unpack(int error) { fail_with_errno(kUnpackFailure, error); }

void fail_open_for_write(const char* path, int error) {
  if (error == 0) end_saying(kFailed, 2, "Error, failed to open '%s' for writing.\n", path);
  end_saying(kFailed, 2, "Error, failed to open '%s' for writing: %s\n", path, system_text(error));
}

void fail_no_unpack_place(const char* reasons) {
  end_saying(kFailed, 2, "Error, couldn't find a place to unpack into that lets the program run: %s.\n", reasons);
}

void fail_unsafe_directory(const char* directory, const char* problem_directory, const char* reason, int error) {
  if (error == 0) {
    end_saying(kFailed, 2, "Error, '%s' is not safe to unpack into: '%s' %s.\n", directory, problem_directory, reason);
  }
  end_saying(kFailed, 2, "Error, '%s' is not safe to unpack into: '%s' %s: %s.\n", directory, problem_directory, reason,
              strerror(error));
}

void fail_entry_below_earlier(const char* path) {
  end_saying(kFailed, 1, "Error, entry '%s' lies below a link or file unpacked before it.\n", path);
}

void fail_entry_over_earlier_link(const char* path) {
  end_saying(kFailed, 1, "Error, entry '%s' names a link unpacked before it.\n", path);
}

void fail_does_not_fit(const char* what, const char* text, size_t capacity) {
  end_saying(kFailed, 2, "Error, %s '%s' is longer than %zu characters.\n", what, text, capacity - 1);
}

void fail_command_too_long(size_t capacity) {
  end_saying(kFailed, 2, "Error, the packed command and variables take more than %zu bytes once {DIR} and {SELF} are put in.\n",
              capacity);
}

void fail_loader_path_too_long(const char* directory, unsigned long long length, unsigned long long holds) {
  end_saying(kFailed, 2,
             "Error, the unpack directory's path is %llu bytes, and the room for the program loader's path holds %llu "
             "of it: '%s'.\n",
             length, holds, directory);
}

void fail_entry_path_too_long(const char* entry, const char* directory, size_t capacity) {
  end_saying(kFailed, 2, "Error, path of entry '%s' below '%s' is longer than %zu characters.\n", entry, directory,
              capacity - 1);
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

void note_out_of_space(FailedStep step, const char* path, int error) { out_of_space = {step, path, error}; }

// The noted step's own message, then the line that gives up.
void fail_out_of_space(const char* directory) {
  const int error = out_of_space.error;
  if (out_of_space.step == FailedStep::kUnpack) {
    end_saying(kFailed, 2,
               "%s: %s\n"
               "Error, couldn't fill '%s': %s, even after removing what ended runs left behind.\n",
               kUnpackFailure, strerror(error), directory, strerror(error));
  }
  if (error == 0) {
    end_saying(kFailed, 2,
               "Error, failed to open '%s' for writing.\n"
               "Error, couldn't fill '%s': %s, even after removing what ended runs left behind.\n",
               out_of_space.path, directory, strerror(error));
  }
  end_saying(kFailed, 2,
             "Error, failed to open '%s' for writing: %s\n"
             "Error, couldn't fill '%s': %s, even after removing what ended runs left behind.\n",
             out_of_space.path, system_text(error), directory, strerror(error));
}

void fail_spec_expansion(const char* spec) {
  end_saying(kAborted, 2, "Error, couldn't runtime expand spec '%s'.\n", spec);
}

void report_errno(const char* label, int error) { say(2, "%s: %s\n", label, strerror(error)); }
