#include "launcher/launch.h"

#include <errno.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/fail.h"
#include "launcher/reclaim_leftovers.h"
#include "launcher/run_state.h"
#include "launcher/terminate.h"
#include "paths/bounded_string.h"
#include "paths/self_path.h"

namespace {

char launcher_directory[kPathBufferSize + 1];
struct sigaction inherited_sigchld;
sigset_t inherited_signal_mask;

[[noreturn]] void fail_after_cleanup(const char* label, int error) {
  stop_child_and_cleanup();
  report_errno(label, error);
  exit(2);
}

void publish_launch_variables(const char* argv0) {
  const char* self = get_self_path(false);
  if (self == nullptr) fail_after_cleanup("Error, couldn't read own executable path.", errno);
  if (!str_copy_bounded(launcher_directory, self, sizeof launcher_directory)) {
    stop_child_and_cleanup();
    fail_does_not_fit("own path", self, sizeof launcher_directory);
  }
  (void)setenv("TORVEL_ONEFILE_DIRECTORY", dirname(launcher_directory), 1);
  (void)setenv("TORVEL_ORIGINAL_ARGV0", argv0 != nullptr ? argv0 : "", 1);
}

// The launcher collects its own child even when its parent had SIGCHLD
// ignored; the child gets the inherited disposition back before exec.
void take_default_sigchld() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, &inherited_sigchld);
}

void restore_child_signals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGCHLD, &inherited_sigchld, nullptr);
  sigset_t mask = inherited_signal_mask;
  sigdelset(&mask, SIGINT);
  sigdelset(&mask, SIGQUIT);
  sigdelset(&mask, SIGTERM);
  restore_signal_mask(&mask);
}

// A temporary directory mounted noexec is a common cause that the system's
// text alone does not name.
void explain_noexec_failure(int error) {
  struct statvfs file_system;
  if ((error == EACCES || error == EPERM) && statvfs(target_dir, &file_system) == 0 &&
      (file_system.f_flag & ST_NOEXEC) != 0) {
    dprintf(2, "Error, '%s' is on a file system mounted noexec; point TMPDIR at a directory "
               "that allows execution.\n", target_dir);
  }
}

// Runs in the child of vfork, on the launcher's memory and stack while the
// launcher waits: it only resets signals, execs and, when that fails,
// reports and _exits; it never returns.
[[noreturn]] void exec_child(char** vector) {
  restore_child_signals();
  int error = 0;
  for (int attempt = 1; attempt <= kExecAttempts; ++attempt) {
    execv(child_program_path, vector);
    error = errno;
    if (error != ETXTBSY) break;
    usleep(kExecRetryPauseUs);
  }
  report_errno("Error, couldn't launch child (exec)", error);
  explain_noexec_failure(error);
  _exit(2);
}

// vfork: the child borrows the launcher's memory until it execs, so no page
// tables are copied and neither process takes copy-on-write faults; on this
// kind of machine that is most of what a fork costs. Signals stay blocked
// until the child has reset its handlers. A function of its own, so that
// nothing of the caller's is live across the vfork.
[[gnu::noinline]] pid_t start_child(char** vector) {
  pid_t pid = vfork();
  if (pid == 0) exec_child(vector);
  return pid;
}

// Blocking wait; a termination signal may collect the child first, and
// then its status is already recorded.
void wait_for_child() {
  while (!child_status_recorded) {
    int status = 0;
    pid_t result = waitpid(child_pid, &status, 0);
    if (result == child_pid) {
      record_child_status(status);
      return;
    }
    if (result < 0 && errno == EINTR) continue;
    return;  // ECHILD or another failure: the record, if any, decides
  }
}

}  // namespace

void exit_with_child_outcome() {
  if (!child_status_recorded) exit(2);
  int status = child_wait_status;
  if (WIFSIGNALED(status)) end_by_signal(WTERMSIG(status));
  exit(WEXITSTATUS(status));
}

void launch_and_wait(char** argv) {
  publish_launch_variables(argv[0]);
  take_default_sigchld();
  // No signal may see a child that is not yet recorded.
  block_terminate_signals(&inherited_signal_mask);
  char* empty_vector[] = {self_exe_path, nullptr};
  char** vector = argv[0] != nullptr ? argv : empty_vector;
  vector[0] = self_exe_path;
  pid_t pid = start_child(vector);
  if (pid < 0) {
    int error = errno;
    fail_after_cleanup("Error, couldn't launch child (fork)", error);  // signals stay blocked
  }
  child_pid = pid;
  restore_signal_mask(&inherited_signal_mask);
  reclaim_leftovers();
  wait_for_child();
  stop_child_and_cleanup();
  exit_with_child_outcome();
}
