#include "launcher/run_directory.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/extract.h"
#include "launcher/run_lock.h"
#include "launcher/run_state.h"
#include "launcher/terminate.h"
#include "paths/env_number.h"
#include "paths/expand_spec.h"

void reset_launcher_environment() {
  (void)unsetenv("TORVEL_ONEFILE_START");
  (void)unsetenv("TORVEL_ONEFILE_TIME_US");
  (void)unsetenv("TORVEL_ONEFILE_RANDOM");
  set_env_number("TORVEL_ONEFILE_PARENT", getpid());
}

void name_target_dir() {
  if (!expand_spec(target_dir, target_spec, sizeof target_dir)) {
    dprintf(2, "Error, couldn't runtime expand spec '%s'.\n", target_spec);
    abort();
  }
}

void create_target_dir() {
  make_parent_dirs(target_dir);
  // A stop request in between must find the lock file and the directory
  // either not yet made or already marked for removal.
  sigset_t previous;
  block_terminate_signals(&previous);
  create_run_lock();
  if (mkdir(target_dir, 0700) != 0) {
    if (lock_path[0] != '\0') unlink(lock_path);
    dprintf(2, "Error, failed to open '%s' for writing.\n", target_dir);
    exit(2);
  }
  register_created_dir(target_dir);
  remove_on_exit = 1;
  restore_signal_mask(&previous);
}
