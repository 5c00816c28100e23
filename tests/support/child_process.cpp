/*
 * Forks the test process to run code or programs apart from it and hands back wait status and
 * output, next to helpers that create, read and list files. The child writes into two unnamed
 * files that the parent reads after waitpid, so large output cannot block the child as a full pipe
 * would. run_program is run_in_child with a body that calls execv.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace torvel_test {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Taken once at start: tests change TMPDIR while they run.
const fs::path kTempBase = fs::temp_directory_path();

// Passes the offset to pread because parent and child share one file position after fork, and the
// child's writes have moved it to the end; a plain read would find nothing.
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

// An unnamed file the child writes one stream into.
int capture_file() {
  int fd = open(kTempBase.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("O_TMPFILE");
  return fd;
}

}  // namespace

bool ChildOutcome::exited() const { return WIFEXITED(wait_status); }
int ChildOutcome::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
int ChildOutcome::signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

ChildOutcome run_in_child(const std::function<void()>& body) {
  int out_fd = capture_file();
  int err_fd = capture_file();
  fflush(nullptr);  // nothing buffered here may come out twice
  pid_t pid = fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    // The copies at 1 and 2 do not inherit O_CLOEXEC, so they stay open across execv while the
    // originals close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    body();
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, and stdio
    // flushing too, hence the fflush before it.
    _exit(0);
  }
  ChildOutcome outcome;
  while (waitpid(pid, &outcome.wait_status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  outcome.out = read_whole_fd(out_fd);
  outcome.err = read_whole_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return outcome;
}

ChildOutcome run_program(const std::vector<std::string>& argv) {
  return run_in_child([&] {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    perror("execv");
    _exit(127);
  });
}

TempDir::TempDir() {
  std::string pattern = (kTempBase / "torvel-unit-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + path);
  std::string text = read_whole_fd(fd);
  close(fd);
  return text;
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("create " + path);
  for (size_t done = 0; done < content.size();) {
    ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written <= 0) throw_errno("write " + path);
    done += static_cast<size_t>(written);
  }
  // open lowers the mode by the umask and ignores it for an existing file; without this step 0666
  // under umask 022 would end as 0644.
  fchmod(fd, mode);
  close(fd);
}

// Components of 200 are added while more than 202 characters are missing, which leaves at least 2
// for the last slash and name. With a base of 4 and length 300, one component makes 205, then a
// slash and 94 characters follow.
std::string path_of_length(const std::string& base, size_t length) {
  constexpr size_t kComponent = 200;
  if (length < base.size() + 2) throw std::invalid_argument("path_of_length: base too long");
  std::string path = base;
  while (length - path.size() > kComponent + 1 + 1) path += "/" + std::string(kComponent, 'd');
  path += "/" + std::string(length - path.size() - 1, 'e');
  return path;
}

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> lines;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = entry.path().lexically_relative(root).string();
    struct stat status;
    if (lstat(entry.path().c_str(), &status) != 0) throw_errno("lstat");
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
    if (S_ISLNK(status.st_mode)) {
      lines.push_back("l " + relative + " -> " + fs::read_symlink(entry.path()).string());
    } else if (S_ISDIR(status.st_mode)) {
      lines.push_back("d " + relative + " " + mode);
    } else {
      lines.push_back("f " + relative + " " + mode + " " + std::to_string(status.st_size));
    }
  }
  // Skipping the two leading characters keeps the kind letter out of the order, so a file "a"
  // comes before a directory "b"; the iterator's own order is unspecified.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(2) < b.substr(2);
  });
  return lines;
}

}  // namespace torvel_test
