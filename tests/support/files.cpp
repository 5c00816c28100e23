/*
 * Creates, reads and lists the files the tests work on, and cleans up after them. TempDir gets its
 * directory from mkdtemp and deletes the tree in its destructor; Sandbox adds a tmp directory
 * inside, which goes with it. write_file and make_symlink throw when a system call fails, while
 * read_file and the destructor swallow such errors.
 */
#include "tests/support/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace torvel_test {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void make_parent_directories(const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

// Taken before any test runs.
[[maybe_unused]] const fs::path& kTempBaseTaken = temp_base();

}  // namespace

const fs::path& temp_base() {
  // Initialised on the first call and kept, so static initialisers may call this in any order.
  static const fs::path base = fs::temp_directory_path();
  return base;
}

TempDir::TempDir() {
  std::string pattern = (temp_base() / "torvel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // is_directory follows links, so without the second test a link's target, perhaps outside the
    // tree, would have its mode changed. The mode must be set before increment opens the directory
    // to descend.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

Sandbox::Sandbox() : tmpdir_(path() / "tmp") {
  fs::create_directory(tmpdir_);
  // mkdtemp creates the directory with mode 0700, which would shut other users out.
  fs::permissions(path(), fs::perms(0755));
}

std::vector<std::string> Sandbox::leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmpdir_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  make_parent_directories(path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("create " + path.string());
  // write may take only part of the content, so each pass goes on from what is done; empty content
  // skips the loop.
  for (size_t done = 0; done < content.size();) {
    ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written <= 0) {
      close(fd);
      throw_errno("write " + path.string());
    }
    done += static_cast<size_t>(written);
  }
  // open applied the umask; an existing file kept its old mode.
  if (fchmod(fd, mode) != 0) {
    close(fd);
    throw_errno("chmod " + path.string());
  }
  close(fd);
}

std::string read_file(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      // A read error discards what was already gathered, so the caller does not mistake a part for
      // the whole.
      return got == 0 ? text : std::string();
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

void make_symlink(const std::string& target, const fs::path& link) {
  make_parent_directories(link);
  if (symlink(target.c_str(), link.c_str()) != 0) throw_errno("symlink " + link.string());
}

std::string path_of_length(const std::string& base, size_t length) {
  constexpr size_t kComponent = 200;
  if (length < base.size() + 2) throw std::invalid_argument("path_of_length: base too long");
  std::string path = base;
  while (length - path.size() > kComponent + 1 + 1) path += "/" + std::string(kComponent, 'd');
  // With a base of 10 characters and length 500, two components of 200 take the path to 211 and
  // then 412, and a slash with 87 characters finishes it. The loop leaves at least 2 characters,
  // so this component is never empty.
  path += "/" + std::string(length - path.size() - 1, 'e');
  return path;
}

std::vector<std::string> list_tree(const fs::path& root) {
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
  // Comparison skips the type letter and the space, so "f a 0644 3" sorts before "d b 0755".
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(2) < b.substr(2);
  });
  return lines;
}

}  // namespace torvel_test
