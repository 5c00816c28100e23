// Every way the launcher's run ends, and every failure report.
//
// Which calls may end the process: a function declared [[noreturn]]
// always does (those here begin with "fail" or "end"); a function whose
// name begins with "x" may, through one of these, and returns only when
// its step went well. The "report" functions only write.
//
// One way out: end_run removes what this run made (the one record of it
// below, written by the files that make those things), writes the run's
// last words, if any, and ends the process. A failure, a stop signal
// before the program exists and the program's end all go through it, so
// no way out leaves more behind than another. Every message is formatted
// by the one writer in fail.cpp; the only other writer is the child
// between vfork and exec, which must not touch the launcher's stdio and
// writes prepared, async-signal-safe text of its own (child.cpp).
//
// Streams: the messages about a damaged or unreadable block, and running
// out of memory for the decoder, go to standard output (fail(), and the
// two about entries unpacked below or over an earlier one); everything
// else to standard error. Scripts that capture a launcher's output have
// always looked for those messages there. The messages about the run's
// own files, processes and limits go where a program's diagnostics go.
#pragma once

#include <signal.h>
#include <stddef.h>

// ------------------------------------------------ what this run made

// What a run that ends now must remove: nothing, its run directory with
// the lock file beside it (run_directory.h), or its private copy in the
// cache root, sealed or not, with that lock file (cache_copy.h). A run
// directory stays this run's to remove while its program runs; a copy,
// once published, is nobody's to remove at the end.
enum class RunMade : sig_atomic_t { kNothing, kRunDirectory, kPrivateCopy };

// Written by the file that made the thing, or gave it up.
void note_run_made(RunMade made);
RunMade run_made();

// ------------------------------------------------------ the way out

// How the launcher ends: with an exit status, by a signal (without a core
// of its own; as process 1, which cannot die of its own signal, with
// 128 + N), or by abort() for a launcher built wrong.
struct RunEnd {
  enum class Kind : unsigned char { kExit, kSignal, kAbort } kind;
  int number;  // the exit status or the signal
};
inline constexpr RunEnd exit_status(int status) { return {RunEnd::Kind::kExit, status}; }
inline constexpr RunEnd death_by_signal(int signal_number) { return {RunEnd::Kind::kSignal, signal_number}; }
inline constexpr int kFailureStatus = 2;

// The message a failed run writes once what it made is gone (fail.cpp).
struct LastWords;

// Holds back the handled signals, removes what the run made, writes the
// last words, if any, then ends as `end` says. Without last words it is
// async-signal-safe: the handler of a stop before the program exists
// calls it.
[[noreturn]] void end_run(RunEnd end, const LastWords* last_words = nullptr);

// ------------------------------------------------------------ failures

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

// The loader's path below `directory` (its length bytes) does not fit the
// smallest room the packer left for it, which holds `holds` bytes of the
// directory: both lengths named on standard error, status 2.
[[noreturn]] void fail_loader_path_too_long(const char* directory, unsigned long long length,
                                            unsigned long long holds);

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
