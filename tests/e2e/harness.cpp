#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

namespace {

void make_all_writable(const fs::path& root) {
  std::error_code ignored;
  if (!fs::is_directory(fs::symlink_status(root, ignored))) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "torvel-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  tmpdir_ = root_ / "tmp";
  fs::create_directory(tmpdir_);
  // Other users (the unprivileged runs) need to reach the sandbox.
  fs::permissions(root_, fs::perms(0755));
}

Sandbox::~Sandbox() {
  make_all_writable(root_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::vector<std::string> Sandbox::leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmpdir_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool Outcome::exited() const { return WIFEXITED(wait_status); }
int Outcome::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
bool Outcome::signaled() const { return WIFSIGNALED(wait_status); }
int Outcome::signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

fs::path packer_path() { return TORVEL_PACK_PATH; }
fs::path test_app_path() { return TORVEL_TEST_APP_PATH; }

void run_packer(const std::vector<std::string>& arguments) {
  std::string command = packer_path().string();
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  command += " --quiet";
  int status = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

fs::path pack_test_app(const fs::path& work, const fs::path& output,
                       const std::map<std::string, std::string>& extra_files) {
  fs::path tree = work / ("tree-" + output.filename().string());
  fs::create_directories(tree / "bin");
  fs::copy_file(test_app_path(), tree / "bin/app", fs::copy_options::overwrite_existing);
  for (const auto& [name, content] : extra_files) write_file(tree / name, content);
  run_packer({"build", tree.string(), "--main", "bin/app", "-o", output.string()});
  return output;
}

Outcome run_launcher(const fs::path& launcher, const RunOptions& options) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  fcntl(ready[0], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> argv = options.wrapper;
  size_t launcher_index = argv.size();
  argv.push_back(options.argv0.empty() ? launcher.string() : options.argv0);
  for (std::string argument : options.arguments) {
    if (argument == "{READY}") argument = std::to_string(ready[1]);
    argv.push_back(argument);
  }
  static std::atomic<int> runs;
  fs::path out_file = fs::temp_directory_path() /
                      ("torvel-e2e-out-" + std::to_string(getpid()) + "-" + std::to_string(runs++));
  fs::path err_file = out_file.string() + ".err";

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (options.own_process_group) setpgid(0, 0);
    for (const auto& [name, value] : options.environment) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
    if (!options.tmpdir.empty()) setenv("TMPDIR", options.tmpdir.c_str(), 1);
    // The sanitizers' leak check cannot run in a traced process.
    if (!options.wrapper.empty() && options.wrapper[0] == "strace") {
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(120);
    if (options.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
    for (int s : options.ignored_signals) signal(s, SIG_IGN);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (options.in_child) options.in_child();
    std::vector<char*> c_argv = c_strings(argv);
    const char* program = launcher_index == 0 ? launcher.c_str() : argv[0].c_str();
    if (launcher_index == 0) {
      execve(program, c_argv.data(), environ);
    } else {
      execvp(program, c_argv.data());
    }
    _exit(121);
  }
  close(ready[1]);
  if (options.on_start) options.on_start(pid);
  if (options.on_ready) {
    char byte;
    if (read(ready[0], &byte, 1) == 1) options.on_ready(pid);
  }
  close(ready[0]);
  Outcome outcome;
  waitpid(pid, &outcome.wait_status, 0);
  outcome.seconds = seconds_since(start);
  outcome.out = read_file(out_file);
  outcome.err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return outcome;
}

bool is_waiting_for_child(pid_t pid) {
  std::string syscall = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return syscall.rfind("61 ", 0) == 0;  // wait4
}

bool eventually(const std::function<bool()>& condition, double timeout_seconds) {
  auto start = std::chrono::steady_clock::now();
  while (!condition()) {
    if (seconds_since(start) > timeout_seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

std::string program_directory(const std::string& print_output) {
  std::istringstream lines(print_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("exe=", 0) == 0) return fs::path(line.substr(4)).parent_path().parent_path();
  }
  return {};
}

}  // namespace e2e
