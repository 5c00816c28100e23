// Every way the launcher reports a failure, and every exit with a message.
//
// Which calls may end the process: a function declared [[noreturn]]
// always does (those here begin with "fail"); a function whose name begins
// with "x" may, through one of these, and returns only when its step went
// well. The "report" functions only write.
//
// Streams: fail() writes to standard output; everything else to standard
// error. A damaged or unreadable block, and running out of memory for the
// decoder, have always been reported on standard output, and scripts that
// capture a launcher's output look for those messages there. The messages
// about the run's own files, processes and limits go where a program's
// diagnostics go. The one writer outside this file is the child between
// vfork and exec, which must not touch the launcher's stdio (child.cpp).
#pragma once

#include <stddef.h>

// While set, every failure below runs it first, before its message: from
// the moment the run owns a directory until its program has started, a
// failed run removes what it wrote. Nothing ran from it, and nobody else
// can use it.
void set_failure_cleanup(void (*cleanup)());

// Runs the cleanup set, if any. The one cleanup for failures and for a stop
// signal before the program has started: every cleanup set is
// async-signal-safe, since the handler calls this.
void run_failure_cleanup();

// The message and a newline on standard output, then exit status 2.
[[noreturn]] void fail(const char* message);

// "label: system text" on standard error, then exit status 2.
[[noreturn]] void fail_with_errno(const char* label, int error);

// "Error, couldn't unpack file to target path.: system text", status 2.
[[noreturn]] void fail_unpack(int error);

// "Error, failed to open '<path>' for writing: <system text>" on standard
// error, status 2; without the text when error is 0, not known.
[[noreturn]] void fail_open_for_write(const char* path, int error);

// "Error, '<directory>' is not safe to unpack into: '<problem_directory>'
// <reason>[: system text]." on standard error, status 2.
[[noreturn]] void fail_unsafe_directory(const char* directory, const char* problem_directory, const char* reason,
                                        int error);

// "Error, couldn't find a place to unpack into that lets the program run:
// <reasons>." on standard error, status 2.
[[noreturn]] void fail_no_unpack_place(const char* reasons);

// "Error, entry '<path>' lies below a link or file unpacked before it." on
// standard output, as for a damaged block: status 2.
[[noreturn]] void fail_entry_below_earlier(const char* path);
// "Error, entry '<path>' names a link unpacked before it." on standard
// output: a file written there would be written through the link.
[[noreturn]] void fail_entry_over_earlier_link(const char* path);

// A text that does not fit its buffer: named on standard error, status 2.
[[noreturn]] void fail_does_not_fit(const char* what, const char* text, size_t capacity);

// "Error, the packed command and variables take more than <capacity>
// bytes once {DIR} and {SELF} are put in." on standard error, status 2.
[[noreturn]] void fail_command_too_long(size_t capacity);

// An entry whose path below the run directory does not fit: status 2.
[[noreturn]] void fail_entry_path_too_long(const char* entry, const char* directory, size_t capacity);

// The run directory's name cannot be formed from its spec: the message,
// then abort(), as for a launcher built wrong.
[[noreturn]] void fail_spec_expansion(const char* spec);

// "label: system text" on standard error. Does not end the process.
void report_errno(const char* label, int error);

// The file system holding the run directory has no room left, or the
// user's quota is spent: the failures after which the run makes room and
// tries once more.
[[nodiscard]] bool is_out_of_space(int error);

// A step that ran out of space, kept until the run has made room or gives
// up. The step's own failure message is written only then: opening or
// creating `path`, or writing into target_path.
enum class FailedStep { kOpenForWrite, kUnpack };
void note_out_of_space(FailedStep step, const char* path, int error);

// Gives up: the noted step's message, then a line naming the directory that
// could not be filled even after the leftovers of ended runs were removed.
[[noreturn]] void fail_out_of_space(const char* directory);

// The same, safe in a signal handler: no stdio, no strerror; the texts of
// the errors waitpid can give are spelled out, any other is "Unknown error".
void report_errno_signal_safe(const char* label, int error);
