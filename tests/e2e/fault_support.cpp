/*
 * Sets up hostile conditions for a launcher under test and reads back how it behaved. Some helpers
 * act on the calling process, dropping ids, lowering limits or joining a mount namespace, and end
 * it with an exit status of their own when that fails, so they belong in a forked child.
 * MountNamespace keeps a helper process alive to hold its mounts, with one pipe for its report and
 * one for its release. Others build strace command lines, then read the trace and /proc to learn
 * what happened. The batch runner starts launchers side by side and gathers their results.
 */
#include "fault_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace torvel_test {

// -------------------------------------------------------- the process

bool sanitized_build() {
#ifdef TORVEL_SANITIZED
  return true;
#else
  return false;
#endif
}

bool running_as_root() { return geteuid() == 0; }

std::pair<std::string, std::optional<std::string>> without_leak_check() {
  const char* options = getenv("ASAN_OPTIONS");
  std::string value = options != nullptr ? std::string(options) + ":" : std::string();
  // Goes last because a later option overrides an earlier one: "halt_on_error=1" becomes
  // "halt_on_error=1:detect_leaks=0".
  return {"ASAN_OPTIONS", value + "detect_leaks=0"};
}

void become(uid_t uid, gid_t gid) {
  // The uid goes last: once it is given up, the process may no longer change its groups. Real,
  // effective and saved ids are all set, so root cannot be regained.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(123);
}

void set_limit(int resource, uint64_t value) {
  // Soft and hard limit are both lowered, so a process without privileges cannot raise it again.
  struct rlimit limit = {value, value};
  if (setrlimit(resource, &limit) != 0) _exit(124);
}

MountNamespace::MountNamespace(const std::function<void()>& prepare) {
  int status_pipe[2];
  int release_pipe[2];
  // Close-on-exec keeps the write end of the release pipe out of executed programs; a copy held
  // there would keep the helper waiting after the destructor closes ours.
  if (pipe2(status_pipe, O_CLOEXEC) != 0 || pipe2(release_pipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  holder_ = fork();
  if (holder_ == 0) {
    close(status_pipe[0]);
    // The helper must drop its own copy of this write end, or its read below would never see end
    // of file.
    close(release_pipe[1]);
    std::string failure;
    // A new namespace inherits the propagation of its mounts, so they are made private before
    // prepare() runs; otherwise what it mounts could spread to the outside.
    if (unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("making mounts private: ") + strerror(errno);
    } else {
      try {
        prepare();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
    if (!failure.empty()) {
      (void)!write(status_pipe[1], failure.data(), failure.size());
      _exit(1);
    }
    (void)!write(status_pipe[1], "K", 1);
    char byte;
    // Nothing is ever written to this pipe: the read returns 0 once the owner closes its end or
    // dies, and the helper then exits.
    while (read(release_pipe[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  // With this copy closed, the read below returns 0 if the helper dies without reporting. A failed
  // fork ends the same way, as no writer is left.
  close(status_pipe[1]);
  close(release_pipe[0]);
  release_ = release_pipe[1];
  char text[1024];
  // Blocks until prepare() has finished. A single "K" means ready, anything else is the error
  // text, cut at 1024 bytes.
  ssize_t got = read(status_pipe[0], text, sizeof text);
  close(status_pipe[0]);
  if (got == 1 && text[0] == 'K') {
    namespace_fd_ = open(("/proc/" + std::to_string(holder_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (namespace_fd_ < 0) error_ = std::string("opening the namespace: ") + strerror(errno);
  } else {
    error_ = got > 0 ? std::string(text, static_cast<size_t>(got)) : "the namespace's helper ended";
  }
}

MountNamespace::~MountNamespace() {
  if (namespace_fd_ >= 0) close(namespace_fd_);
  // Must come before waitpid: closing this end is what lets the helper exit.
  if (release_ >= 0) close(release_);
  if (holder_ > 0) waitpid(holder_, nullptr, 0);
}

void MountNamespace::enter() const {
  // Moves the calling process itself, so this is for a forked child, not for the test process.
  if (setns(namespace_fd_, CLONE_NEWNS) != 0) _exit(125);
}

fs::path MountNamespace::inside(const fs::path& path) const {
  // The holder's /proc root link leads into its mounts, and works only while the holder lives. The
  // leading slash is stripped because appending an absolute path would replace the left side: for
  // holder 4321, "/tmp/x" gives "/proc/4321/root/tmp/x".
  return fs::path("/proc/" + std::to_string(holder_) + "/root") / path.relative_path();
}

void mount_tmpfs(const fs::path& where, const std::string& options, unsigned long flags) {
  if (mount("tmpfs", where.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    // Thrown within prepare(), this is caught in the helper and its text becomes error().
    throw std::runtime_error("mounting a tmpfs on " + where.string() + ": " + strerror(errno));
  }
}

void bind_mount(const fs::path& from, const fs::path& onto) {
  if (mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("binding " + from.string() + " onto " + onto.string() + ": " + strerror(errno));
  }
}

// --------------------------------------------------------- observation

std::string run_name_pattern() { return "onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}"; }

std::vector<std::string> listing(const fs::path& root) {
  static const std::regex run_name(run_name_pattern());
  std::vector<std::string> paths;
  std::error_code error;
  // The first error ends the walk and keeps what was found so far, so a root that does not exist
  // gives an empty list.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string path = std::regex_replace(it->path().lexically_relative(root).string(), run_name, "RUN");
    // Links are tested first because is_directory() follows them; a link to a directory ends in
    // "@", not "/".
    if (it->is_symlink()) path += "@";
    else if (it->is_directory()) path += "/";
    paths.push_back(path);
  }
  // Byte order puts "RUN.lock" before "RUN/", since '.' sorts just below '/'.
  std::sort(paths.begin(), paths.end());
  return paths;
}

char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ")", so the last one is
  // sought: in "7 (a) b) S 1" the state is the S two characters further on.
  size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '?' : stat[close_paren + 2];
}

long blocked_syscall(pid_t pid) {
  std::string syscall = read_file("/proc/" + std::to_string(pid) + "/syscall");
  // The file starts with a number only when the process is blocked in a system call; "running", or
  // the -1 shown when it is blocked elsewhere, yields -1.
  if (syscall.empty() || !isdigit(static_cast<unsigned char>(syscall[0]))) return -1;
  return strtol(syscall.c_str(), nullptr, 10);
}

pid_t first_child(pid_t pid) {
  std::string children =
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  // Parsing stops at the first space, and an empty list parses as 0.
  return static_cast<pid_t>(strtol(children.c_str(), nullptr, 10));
}

// ------------------------------------------------------ fault injection

std::vector<std::string> strace_injecting(const fs::path& trace, const std::string& calls,
                                          const std::string& injection, const std::string& path) {
  std::vector<std::string> command = {"strace", "-o", trace.string()};
  if (!path.empty()) command.insert(command.end(), {"-P", path});
  command.insert(command.end(), {"-e", "trace=" + calls, "-e", "inject=" + injection});
  return command;
}

// For "mkdir", 2 and "TERM" the injection reads "mkdir:signal=TERM:when=2". With a path,
// rt_sigtimedwait is not added, as the path filter would drop a call that names no file.
std::vector<std::string> strace_signal_at(const std::string& syscall, int count, const std::string& signal_name,
                                          const fs::path& trace, const std::string& path) {
  // The loop that waits for the program takes its signals with
  // rt_sigtimedwait: traced too, it shows them taken.
  return strace_injecting(trace, path.empty() ? syscall + ",rt_sigtimedwait" : syscall,
                          syscall + ":signal=" + signal_name + ":when=" + std::to_string(count), path);
}

std::vector<std::string> strace_stop_at(const std::string& syscall, int count, const fs::path& trace) {
  return strace_signal_at(syscall, count, "STOP", trace);
}

int wait_until_stopped(pid_t tracer, const fs::path& trace) {
  pid_t launcher = 0;
  // State 't' alone is not enough, since a traced process enters it at each traced call too; the
  // trace must also show the SIGSTOP.
  bool stopped = eventually([&] {
    launcher = first_child(tracer);
    return launcher > 0 && process_state(launcher) == 't' &&
           read_file(trace).find("--- stopped by SIGSTOP ---") != std::string::npos;
  });
  // The pidfd is opened while the launcher is held stopped, so it refers to that very process. The
  // caller must close it.
  return stopped ? static_cast<int>(syscall(SYS_pidfd_open, launcher, 0)) : -1;
}

void send_signal(int pidfd, int signal_number) {
  syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0);
}

bool trace_shows_injected(const fs::path& trace, const std::string& signal_name) {
  std::string text = read_file(trace);
  // An injected signal carries SI_KERNEL, while one sent with kill() carries SI_USER and does not
  // match. The name comes without its prefix: "TERM", not "SIGTERM".
  return text.find("{si_signo=SIG" + signal_name + ", si_code=SI_KERNEL") != std::string::npos;
}

int count_syscalls(const fs::path& launcher, const RunOptions& options, const std::string& syscall,
                   const std::string& path) {
  // Together with the pid, the counter gives each call a trace file of its own.
  static int traces;
  fs::path trace = fs::temp_directory_path() /
                   ("torvel-e2e-trace-" + std::to_string(getpid()) + "-" + std::to_string(traces++));
  RunOptions traced = options;
  traced.wrapper = {"strace", "-o", trace.string()};
  if (!path.empty()) traced.wrapper.insert(traced.wrapper.end(), {"-P", path});
  traced.wrapper.insert(traced.wrapper.end(), {"-e", "trace=" + syscall});
  traced.environment.insert(without_leak_check());
  run_program(launcher, traced);
  std::istringstream lines(read_file(trace));
  fs::remove(trace);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    // Matches only at the start of a line and with the parenthesis, so "open" does not count
    // "openat(". Calls that failed count as well.
    if (line.rfind(syscall + "(", 0) == 0) ++count;
  }
  return count;
}

// ---------------------------------------------------------------- load

std::vector<Outcome> run_batch(const fs::path& launcher, const std::vector<BatchRun>& runs, size_t parallel,
                               const fs::path& tmpdir, const fs::path& scratch) {
  fs::create_directories(scratch);
  // Sized up front and filled by index, so results follow the order of runs, not the order in
  // which they end.
  std::vector<Outcome> outcomes(runs.size());
  std::map<pid_t, size_t> running;
  auto output = [&](size_t i, const char* stream) { return scratch / (std::to_string(i) + stream); };
  auto collect = [&] {
    int status = 0;
    // Reaps any child of this process, and drops the status of one it did not start, so the caller
    // should not be waiting for children of its own meanwhile.
    pid_t pid = waitpid(-1, &status, 0);
    auto it = running.find(pid);
    if (it == running.end()) return;
    Outcome& outcome = outcomes[it->second];
    outcome.wait_status = status;
    outcome.out = read_file(output(it->second, ".out"));
    outcome.err = read_file(output(it->second, ".err"));
    running.erase(it);
  };
  // At the limit, one run is reaped before the next starts: with parallel 2, the third waits for
  // either of the first two. parallel must be at least 1, or the wait would have nothing to
  // collect.
  for (size_t i = 0; i < runs.size(); ++i) {
    while (running.size() >= parallel) collect();
    std::vector<std::string> argv = {launcher.string()};
    argv.insert(argv.end(), runs[i].arguments.begin(), runs[i].arguments.end());
    std::vector<char*> c_argv;
    // These pointers refer into argv's strings, so argv must stay unchanged until the exec.
    for (std::string& argument : argv) c_argv.push_back(argument.data());
    c_argv.push_back(nullptr);
    std::string out = output(i, ".out");
    std::string err = output(i, ".err");
    pid_t pid = fork();
    if (pid == 0) {
      // Changes only the child's copy of the environment, which execve passes on through environ.
      setenv("TMPDIR", tmpdir.c_str(), 1);
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      execve(c_argv[0], c_argv.data(), environ);
      _exit(121);
    }
    running[pid] = i;
  }
  while (!running.empty()) collect();
  return outcomes;
}

}  // namespace torvel_test
