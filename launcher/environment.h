// The variables the launcher hands the packaged program, beside the ones
// the directory spec's expansion sets (TORVEL_ONEFILE_TIME_US and _RANDOM).
#pragma once

// Removes the generated variables a launcher above this one may have left
// and publishes this launcher's pid as TORVEL_ONEFILE_PARENT.
void reset_launcher_environment();

// TORVEL_ONEFILE_DIRECTORY (the directory that holds the launcher) and
// TORVEL_ORIGINAL_ARGV0. When the own path cannot be read or does not fit,
// the run ends, and its end removes what it made (fail.h).
void xpublish_launch_variables(const char* argv0);
