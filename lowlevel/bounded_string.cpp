/*
 * Bounded string helpers that measure first, then move text and terminator with one memcpy.
 */
#include "lowlevel/bounded_string.h"

#include <string.h>

bool str_copy_bounded(char* dst, const char* src, size_t capacity) {
  size_t length = strlen(src);
  if (length >= capacity) return false;
  if (dst != src) memcpy(dst, src, length + 1);
  return true;
}

bool str_append_bounded(char* dst, const char* text, size_t capacity) {
  size_t used = strlen(dst);
  size_t length = strlen(text);
  // With capacity 8 and 5 used, 2 more fit; 3 do not.
  if (used + length >= capacity) return false;
  memcpy(dst + used, text, length + 1);
  return true;
}
