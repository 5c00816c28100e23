/*
 * Sets up, in the launcher's own environment, the variables that a program it starts inherits,
 * ending the run when its own path can't be had.
 */
#include "launcher/environment.h"

#include <errno.h>
#include <libgen.h>
#include <stdlib.h>
#include <unistd.h>

#include "launcher/fail.h"
#include "lowlevel/bounded_string.h"
#include "lowlevel/env_number.h"
#include "lowlevel/self_path.h"

namespace {

char launcher_directory[kPathBufferSize + 1];

}  // namespace

void reset_launcher_environment() {
  (void)unsetenv("TORVEL_ONEFILE_START");
  (void)unsetenv("TORVEL_ONEFILE_TIME_US");
  (void)unsetenv("TORVEL_ONEFILE_RANDOM");
  set_env_number("TORVEL_ONEFILE_PARENT", getpid());
}

void xpublish_launch_variables(const char* argv0) {
  const char* self = get_self_path(false);
  if (self == nullptr) fail_with_errno("Error, couldn't read own executable path.", errno);
  // dirname may write into its argument and return a pointer into it, so it gets this copy:
  // /opt/app/run gives /opt/app.
  if (!str_copy_bounded(launcher_directory, self, sizeof launcher_directory)) {
    fail_does_not_fit("own path", self, sizeof launcher_directory);
  }
  (void)setenv("TORVEL_ONEFILE_DIRECTORY", dirname(launcher_directory), 1);
  (void)setenv("TORVEL_ORIGINAL_ARGV0", argv0 != nullptr ? argv0 : "", 1);
}
