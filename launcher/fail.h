// Every way the launcher reports a failure.
#pragma once

#include <stddef.h>

// The message and a newline on standard output, then exit status 2.
[[noreturn]] void fail(const char* message);

// "label: system text" on standard error. Does not end the process.
void report_errno(const char* label, int error);

// A text that does not fit its buffer: named on standard error, status 2.
[[noreturn]] void fail_does_not_fit(const char* what, const char* text, size_t capacity);
