// Expansion of a directory spec: literals and {KEY}s into a path.
#pragma once

#include <stddef.h>
#include <sys/time.h>

// Expands spec into output (capacity bytes, terminator included). Returns
// false for an unknown key, a literal or value that does not fit, a
// malformed TORVEL_ONEFILE_PARENT, an unreadable own path or no home
// directory; output then holds what was produced up to the failure.
[[nodiscard]] bool expand_spec(char* output, const char* spec, size_t capacity);

// The clock behind {TIME} and {TIME_US}; tests replace it.
extern int (*spec_clock)(struct timeval* now);
