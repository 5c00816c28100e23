/*
 * Packs the test program into launchers, fakes the remains of killed runs, and reads the state of
 * a run from /proc, from its output or from a cache directory. Packed launchers are kept in
 * function-level statics that live as long as the test process, so suites share them and must not
 * alter them. The other helpers keep no state between calls.
 */
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "payload/block_format.h"

namespace torvel_test {

fs::path test_app_path() { return TORVEL_TEST_APP_PATH; }

const fs::path& packed_test_app(const std::map<std::string, std::string>& extra_files,
                                const std::vector<std::string>& pack_options) {
  using Key = std::pair<std::map<std::string, std::string>, std::vector<std::string>>;
  static std::unique_ptr<Sandbox> work;
  static std::map<Key, fs::path> launchers;
  if (!work) work = std::make_unique<Sandbox>();
  // Options are compared in order, so the same options in another order are packed again.
  Key key{extra_files, pack_options};
  auto it = launchers.find(key);
  if (it != launchers.end()) return it->second;
  // A directory of its own for each, so that every launcher is "app"; a
  // new one for each attempt, so that a refused pack fails the same way again.
  static int attempts = 0;
  fs::path directory = work->path() / std::to_string(attempts++);
  fs::path tree = directory / "tree";
  fs::create_directories(tree / "bin");
  fs::copy_file(test_app_path(), tree / "bin/app");
  for (const auto& [name, content] : extra_files) write_file(tree / name, content);
  fs::path launcher = pack_tree(tree, "bin/app", directory / "app", pack_options);
  // Reached only when packing succeeded, so a failure is never remembered. The returned reference
  // stays valid as more launchers are added, because std::map does not move its elements.
  return launchers[key] = launcher;
}

EntryStream test_app_stream() {
  EntryStream stream;
  stream.file("bin/app", read_file(test_app_path()), ENTRY_EXECUTABLE);
  return stream;
}

void make_old(const fs::path& path, int seconds_ago) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  // utimensat takes the access time first and the modification time second; both get the same age.
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + path.string());
  }
}

void plant_leftover(const fs::path& tmpdir, const std::string& name, bool with_lock, bool old) {
  write_file(tmpdir / name / "bin/app", "x");
  write_file(tmpdir / name / "lib/libx.so", "y");
  // Without a lock file there is nothing to age, so old has no effect here.
  if (!with_lock) return;
  write_file(tmpdir / (name + ".lock"), "");
  if (old) make_old(tmpdir / (name + ".lock"));
}

bool is_waiting_for_child(pid_t pid) {
  // The file begins with the number of the system call the process is blocked in, or says
  // "running". On x86-64 rt_sigtimedwait is 128, so the text must start with "128 "; the space
  // keeps a longer number from matching.
  std::string syscall = read_file("/proc/" + std::to_string(pid) + "/syscall");
  // The launcher's one loop waits for the program's SIGCHLD among the signals.
  return syscall.rfind(std::to_string(SYS_rt_sigtimedwait) + " ", 0) == 0;
}

bool eventually(const std::function<bool()>& condition, double timeout_seconds) {
  auto start = std::chrono::steady_clock::now();
  // The condition is tested before the clock, so it is evaluated at least once even with a timeout
  // of zero. The steady clock keeps changes of the system time out of the deadline.
  while (!condition()) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeout_seconds) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string program_directory(const std::string& print_output) {
  std::istringstream lines(print_output);
  for (std::string line; std::getline(lines, line);) {
    // Drops "exe=" and then two path components: "exe=/t/run/bin/app" gives "/t/run". This holds
    // only for a program exactly one directory below the root of its tree.
    if (line.rfind("exe=", 0) == 0) return fs::path(line.substr(4)).parent_path().parent_path();
  }
  return {};
}

std::vector<std::string> cache_root_entries(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms keep a missing root from throwing: the loop is skipped and the result is
  // empty. A plain ++ could throw when an entry cannot be read.
  for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == ".torvel-onefile-pruned" || (name.starts_with(".") && name.ends_with(".used"))) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace torvel_test
