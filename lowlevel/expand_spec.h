// Expansion of a directory spec: literals and {KEY}s into a path.
#pragma once

#include <stddef.h>
#include <sys/time.h>

// Expands spec into output (capacity bytes, terminator included). Returns
// false for an unknown key, a literal or value that does not fit, a
// malformed TORVEL_ONEFILE_PARENT, an unreadable own path, no home
// directory or no absolute XDG_RUNTIME_DIR for {RUNTIME_DIR}; output then
// holds what was produced up to the failure.
[[nodiscard]] bool expand_spec(char* output, const char* spec, size_t capacity);

// The temporary directory when TMPDIR is unset or empty: an empty TMPDIR
// names no directory, and the C library's own temporary files treat it as
// unset too, rather than unpacking into "/".
inline constexpr char kDefaultTempDirectory[] = "/tmp";

// The clock behind {TIME} and {TIME_US}; tests replace it.
extern int (*spec_clock)(struct timeval* now);
