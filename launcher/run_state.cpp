/*
 * Storage that the run's stages share with the signal handler, and the recording of the child's
 * outcome.
 */
#include "launcher/run_state.h"

char target_dir[kPathBufferSize];
char target_path[kPathBufferSize];
char child_program_path[kPathBufferSize];
char entry_name[kEntryNameSize];

volatile sig_atomic_t child_pid;
volatile sig_atomic_t remove_on_exit;
volatile sig_atomic_t child_status_recorded;
volatile sig_atomic_t child_wait_status;

const char target_spec[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

void record_child_status(int wait_status) {
  if (child_status_recorded) return;
  child_wait_status = wait_status;
  // Set last, so a handler cutting in before it never finds the flag without its status.
  child_status_recorded = 1;
}
