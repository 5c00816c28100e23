// Packing real launchers and running them as real processes, each test in
// a sandbox with its own TMPDIR.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary directory, removed again
// (permissions restored first) when the test ends.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  // The TMPDIR the launchers of this sandbox run with.
  const fs::path& tmpdir() const { return tmpdir_; }
  // Entries below tmpdir (names only), sorted.
  std::vector<std::string> leftovers() const;

 private:
  fs::path root_;
  fs::path tmpdir_;
};

// Runs torvel-pack with the given arguments; fails the test on a nonzero status.
void run_packer(const std::vector<std::string>& arguments);

// Packs an application tree made of the test program as "bin/app" (the main
// program) and the given extra files, into output.
fs::path pack_test_app(const fs::path& work, const fs::path& output,
                       const std::map<std::string, std::string>& extra_files = {});

struct Outcome {
  int wait_status = 0;
  std::string out;
  std::string err;
  double seconds = 0;

  bool exited() const;
  int exit_code() const;
  bool signaled() const;
  int signal() const;
};

struct RunOptions {
  std::string argv0;                      // default: the launcher's path
  std::vector<std::string> arguments;     // after argv[0]
  std::map<std::string, std::optional<std::string>> environment;  // nullopt removes
  fs::path tmpdir;                        // TMPDIR, when not empty
  fs::path working_directory;
  bool own_process_group = false;
  bool ignore_sigchld = false;
  std::vector<int> ignored_signals;
  std::vector<std::string> wrapper;       // e.g. {"strace", "-f", ...} before the launcher
  // Called once the program wrote to the ready pipe (its descriptor number
  // is substituted for "{READY}" in the arguments), with the launcher's pid.
  std::function<void(pid_t)> on_ready;
};

Outcome run_launcher(const fs::path& launcher, const RunOptions& options);

// Whether the process is blocked in wait4 (the launcher waiting for its child).
bool is_waiting_for_child(pid_t pid);
// Polls a condition every millisecond until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, double timeout_seconds = 20);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms(0644));

// The directory the program ran in, from the "exe=" line the print mode writes.
std::string program_directory(const std::string& print_output);

// Paths of the binaries under test, from the build.
fs::path packer_path();
fs::path test_app_path();

}  // namespace e2e
