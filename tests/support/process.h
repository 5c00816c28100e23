// Running things in a process of their own with the output captured: code
// that may end the process (run_in_child), and programs, launchers above
// all (run_program), with what a test needs to reach into the run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvel_test {

namespace fs = std::filesystem;

struct Outcome {
  int wait_status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  double seconds = 0;  // from the start to the end of the wait

  bool exited() const;
  int exit_code() const;  // -1 when it did not exit
  bool signaled() const;
  int signal() const;     // 0 when it was not killed by a signal
  // A run_in_child body returned instead of ending the process itself.
  bool returned() const { return exited() && exit_code() == 0; }
};

// Runs body in a forked child with standard output and error captured;
// a body that returns ends the child with status 0. Process-global state
// (the launcher's buffers, the registry, the environment, the umask) is
// the child's own, so every run starts from what the parent holds.
Outcome run_in_child(const std::function<void()>& body);

// Variables set for a run, or removed where the value is nullopt; the rest
// of this process's environment is passed on.
using Environment = std::map<std::string, std::optional<std::string>>;

// Every member has an initializer, so that designated initializers may
// name only the ones a run needs.
struct RunOptions {
  std::string argv0{};                      // default: the program's path
  std::vector<std::string> arguments{};     // after argv[0]
  Environment environment{};
  fs::path tmpdir{};                        // TMPDIR, when not empty
  fs::path working_directory{};
  bool own_process_group = false;
  bool ignore_sigchld = false;
  std::vector<int> ignored_signals{};
  std::vector<std::string> wrapper{};       // e.g. {"strace", "-f", ...} before the program
  // Called once the program wrote to the ready pipe (its descriptor number
  // is substituted for "{READY}" in the arguments), with the program's pid.
  std::function<void(pid_t)> on_ready{};
  // Called right after the fork with the pid of the process started (the
  // program, or the first program of the wrapper), before the ready pipe.
  std::function<void(pid_t)> on_start{};
  // Runs in the forked child right before the exec, after the standard
  // streams are set up: limits, namespaces, a lower uid.
  std::function<void()> in_child{};
};

// Runs program (or the wrapper, with the program after it) with standard
// input from /dev/null and its output captured, and waits for it. A
// program named without a slash is looked up in PATH. It starts with every
// signal at its default disposition and an empty mask, whatever this
// process has, apart from ignore_sigchld and ignored_signals.
Outcome run_program(const fs::path& program, const RunOptions& options = {});

}  // namespace torvel_test
