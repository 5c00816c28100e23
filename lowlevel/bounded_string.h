// Copy and append into fixed buffers without ever truncating. A capacity is
// the size of the whole destination, terminator included; a text fits when
// its length is at most capacity - 1. When it does not fit, nothing is
// written and the result is false: the caller decides how to stop.
#pragma once

#include <stddef.h>

[[nodiscard]] bool str_copy_bounded(char* dst, const char* src, size_t capacity);
[[nodiscard]] bool str_append_bounded(char* dst, const char* text, size_t capacity);
