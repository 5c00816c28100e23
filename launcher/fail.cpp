#include "launcher/fail.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void fail(const char* message) {
  dprintf(1, "%s\n", message);
  exit(2);
}

void report_errno(const char* label, int error) {
  dprintf(2, "%s: %s\n", label, strerror(error));
}

void fail_does_not_fit(const char* what, const char* text, size_t capacity) {
  dprintf(2, "Error, %s '%s' is longer than %zu characters.\n", what, text, capacity - 1);
  exit(2);
}
