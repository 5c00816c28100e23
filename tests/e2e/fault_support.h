// Helpers for running launchers in a hostile environment: private mount
// namespaces, lower uids, resource limits, strace fault injection, many
// runs at once, and listings of what a run left.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace torvel_test {

// -------------------------------------------------------- the process

// Which build this is: the sanitizers change what some faults can show.
bool sanitized_build();
bool running_as_root();

// ASAN_OPTIONS for a run the leak check cannot cope with (traced, or
// without processes to spare), keeping whatever else the suite set.
std::pair<std::string, std::optional<std::string>> without_leak_check();

// For RunOptions::in_child: give up root for uid/gid (no supplementary groups).
void become(uid_t uid, gid_t gid);
void set_limit(int resource, uint64_t value);

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// A mount namespace of its own, held by a helper process; `prepare` runs
// inside it first (mounts). Runs join it with enter() in their in_child.
class MountNamespace {
 public:
  explicit MountNamespace(const std::function<void()>& prepare);
  ~MountNamespace();
  MountNamespace(const MountNamespace&) = delete;
  MountNamespace& operator=(const MountNamespace&) = delete;

  // An error text when preparing failed; empty when the namespace is ready.
  const std::string& error() const { return error_; }
  void enter() const;
  // A path as processes inside see it, reachable from outside.
  fs::path inside(const fs::path& path) const;

 private:
  pid_t holder_ = -1;
  int release_ = -1;
  int namespace_fd_ = -1;
  std::string error_;
};

// Inside MountNamespace's prepare: throws std::runtime_error on failure.
void mount_tmpfs(const fs::path& where, const std::string& options, unsigned long flags = 0);
void bind_mount(const fs::path& from, const fs::path& onto);

// --------------------------------------------------------- observation

// Every path below root, relative, sorted; directories end in "/", and
// the name a run gives its directory reads "RUN".
std::vector<std::string> listing(const fs::path& root);
// The per-run directory name pattern: onefile_<pid>_<6 digits>_<token>.
std::string run_name_pattern();

// The process's state letter from /proc (R, S, T, t, Z ...), '?' when gone.
char process_state(pid_t pid);
// Number of the system call it is blocked in, -1 when running or gone.
long blocked_syscall(pid_t pid);
// The first child of a process, 0 when it has none.
pid_t first_child(pid_t pid);

// ------------------------------------------------------ fault injection

// The strace command line that traces `calls` of the launcher only into
// `trace` (naming path, when given) and injects `injection`, strace's
// "SYSCALL:..." fault, e.g. "madvise:error=EINVAL".
std::vector<std::string> strace_injecting(const fs::path& trace, const std::string& calls,
                                          const std::string& injection, const std::string& path = {});
// The strace command line that delivers `signal_name` at the exit of the
// count-th call of syscall (optionally only calls naming path). No -f: only
// the launcher is traced, never the program it starts.
// The trace goes to `trace`; it shows the injected signal with SI_KERNEL,
// delivered to a handler or taken by the launcher's loop.
std::vector<std::string> strace_signal_at(const std::string& syscall, int count, const std::string& signal_name,
                                          const fs::path& trace, const std::string& path = {});
// The strace command line that stops the launcher with SIGSTOP at the exit
// of the count-th call of syscall; it stays stopped there, a run held in
// that phase for as long as the test needs, until SIGCONT or SIGKILL.
std::vector<std::string> strace_stop_at(const std::string& syscall, int count, const fs::path& trace);
// Under such a wrapper, started as `tracer`: waits until the launcher is
// stopped, then returns a pidfd for it (-1 when it never stopped). Signals
// sent through it never reach a process that took the launcher's pid.
int wait_until_stopped(pid_t tracer, const fs::path& trace);
void send_signal(int pidfd, int signal_number);
// Whether such a trace shows the signal as injected, delivered or taken.
bool trace_shows_injected(const fs::path& trace, const std::string& signal_name);
// How many times a normal run of the launcher makes that call (naming path).
int count_syscalls(const fs::path& launcher, const RunOptions& options, const std::string& syscall,
                   const std::string& path = {});

// ---------------------------------------------------------------- load

struct BatchRun {
  std::vector<std::string> arguments;
};

// Runs the launcher once per entry, `parallel` at a time, from one thread.
std::vector<Outcome> run_batch(const fs::path& launcher, const std::vector<BatchRun>& runs, size_t parallel,
                               const fs::path& tmpdir, const fs::path& scratch);

}  // namespace torvel_test
