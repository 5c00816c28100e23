// The two applications the self-contained tests run on other machines,
// packed with torvel-pack build --self-contained: the C++ program of
// cxx_tree (cxx_app.cpp) and a tree holding this machine's Python runtime
// with a script of its own. Each starts, last, a program of the machine it
// runs on, so that a run shows that nothing of the application's libraries
// or loader reaches what the machine runs.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace torvel_test {

namespace fs = std::filesystem;

enum class Application { kCxx, kPython };
enum class Copy { kPerRun, kCached };

const char* application_name(Application application);
const char* copy_name(Copy copy);
// For the names of parameterised tests that ctest shows.
inline void PrintTo(Application application, std::ostream* out) { *out << application_name(application); }
inline void PrintTo(Copy copy, std::ostream* out) { *out << copy_name(copy); }

// Why the Python tree cannot be made here (no Debian Python in /usr/bin
// with its library beside it); empty when it can.
std::string why_no_python_tree();

// The application packed --self-contained (with --cache when cached), or,
// for Python only, packed plainly. Packed once per test process and kept
// until it ends. Throws when packing fails.
const fs::path& self_contained_launcher(Application application, Copy copy);
const fs::path& plain_python_launcher();

// A program of the machine the application starts: the C++ program becomes
// it, the Python script runs it through the machine's shell (os.system,
// which reports shell_status, the shell's exit code). output is what it
// writes. An empty command starts nothing.
struct MachineProgram {
  std::vector<std::string> command{};
  std::string output{};
  int shell_status = 0;
};

// Where a machine keeps a run: the launcher's path inside the root and
// the home directory (present there) its cached copies go below.
struct Placement {
  std::string launcher = "/app";
  std::string home = "/root";
};

// Copies the launcher into root at placement.launcher, runs it there
// (twice when cached: making the copy, then using it) with HOME the only
// variable, and checks what each run shows: the application's own files
// in the directory it was unpacked into (/proc/self/exe, sys.executable,
// a child started through either), its libraries loaded, no variable of
// the loader's, the machine program's output; and that no run left
// anything in the root's /tmp.
void check_application_runs(Application application, Copy copy, const fs::path& root,
                            const MachineProgram& machine_program, const Placement& placement = {});

// What `torvel-pack needs --quiet` says of a launcher: its one summary line.
std::string needs_summary(const fs::path& launcher);

}  // namespace torvel_test
