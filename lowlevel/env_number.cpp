/*
 * Formats a number as decimal text and lets setenv copy it.
 */
#include "lowlevel/env_number.h"

#include <stdio.h>
#include <stdlib.h>

void set_env_number(const char* name, int64_t value) {
  char text[128];
  snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  (void)setenv(name, text, 1);
}
