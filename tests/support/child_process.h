// Running code that may end the process in a child of its own, and files
// and directories for the tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace torvel_test {

struct ChildOutcome {
  int wait_status = 0;
  std::string out;  // standard output
  std::string err;  // standard error

  bool exited() const;
  int exit_code() const;  // -1 when it did not exit
  int signal() const;     // 0 when it was not killed by a signal
  // The body returned instead of ending the process itself.
  bool returned() const { return exited() && exit_code() == 0; }
};

// Runs body in a forked child with standard output and error captured;
// a body that returns ends the child with status 0. Process-global state
// (the launcher's buffers, the registry, the environment, the umask) is
// the child's own, so every run starts from what the parent holds.
ChildOutcome run_in_child(const std::function<void()>& body);

// Runs a program (argv[0] is its path) and captures its output.
ChildOutcome run_program(const std::vector<std::string>& argv);

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// An absolute path of exactly `length` characters below base, made of
// components no longer than a file name may be. Nothing is created.
std::string path_of_length(const std::string& base, size_t length);

// Everything below root, one line per node in path order: "d path mode",
// "f path mode size" or "l path -> target". Paths are relative to root;
// modes in octal.
std::vector<std::string> list_tree(const std::string& root);

}  // namespace torvel_test
