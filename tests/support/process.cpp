#include "tests/support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "tests/support/files.h"

namespace torvel_test {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The child writes through its own descriptor, moving the shared offset:
// read from the start.
std::string read_whole_fd(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    ssize_t got = pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) throw_errno("pread");
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
}

// An unnamed file the child writes one stream into; nothing to remove.
int capture_file() {
  int fd = open(temp_base().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("O_TMPFILE");
  return fd;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Forks; the child points its standard streams at the capture files (and
// standard input at /dev/null) and runs body, which must not return. The
// parent calls started with the pid, waits, and collects the output.
Outcome run_forked(const std::function<void()>& body, const std::function<void(pid_t)>& started) {
  int out_fd = capture_file();
  int err_fd = capture_file();
  fflush(nullptr);  // nothing buffered here may come out twice
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    body();
    _exit(126);
  }
  if (started) started(pid);
  Outcome outcome;
  while (waitpid(pid, &outcome.wait_status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  outcome.seconds = seconds_since(start);
  outcome.out = read_whole_fd(out_fd);
  outcome.err = read_whole_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return outcome;
}

// A program starts with every signal at its default and none blocked, as
// from a fresh login: what the test process inherited (SIGINT ignored
// under `nohup` or `&`, a mask a CI runner left) must not decide what a
// launcher does. SIGKILL, SIGSTOP and the C library's own signals refuse
// the change, which is what they should do.
void reset_signals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    (void)sigaction(signal_number, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool Outcome::exited() const { return WIFEXITED(wait_status); }
int Outcome::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
bool Outcome::signaled() const { return WIFSIGNALED(wait_status); }
int Outcome::signal() const { return signaled() ? WTERMSIG(wait_status) : 0; }

Outcome run_in_child(const std::function<void()>& body) {
  return run_forked(
      [&] {
        body();
        fflush(nullptr);
        _exit(0);
      },
      nullptr);
}

Outcome run_program(const fs::path& program, const RunOptions& options) {
  int ready[2];
  if (pipe(ready) != 0) throw_errno("pipe");
  fcntl(ready[0], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> argv = options.wrapper;
  argv.push_back(options.argv0.empty() ? program.string() : options.argv0);
  for (std::string argument : options.arguments) {
    if (argument == "{READY}") argument = std::to_string(ready[1]);
    argv.push_back(argument);
  }
  const std::string file = options.wrapper.empty() ? program.string() : options.wrapper[0];
  std::vector<char*> c_argv = c_strings(argv);

  Outcome outcome = run_forked(
      [&] {
        reset_signals();  // first: the ignored signals below are the test's own choice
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
        if (options.in_child) options.in_child();
        execvp(file.c_str(), c_argv.data());
        dprintf(2, "exec %s: %s\n", file.c_str(), strerror(errno));
        _exit(127);
      },
      [&](pid_t pid) {
        close(ready[1]);
        if (options.on_start) options.on_start(pid);
        if (options.on_ready) {
          char byte;
          if (read(ready[0], &byte, 1) == 1) options.on_ready(pid);
        }
        close(ready[0]);
      });
  return outcome;
}

}  // namespace torvel_test
