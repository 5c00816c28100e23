// A number published in the environment, for the launcher's variables.
#pragma once

#include <stdint.h>

// Stores value in decimal under name, replacing any earlier value. A failing
// setenv leaves the variable as it was.
void set_env_number(const char* name, int64_t value);
