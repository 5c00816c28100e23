// Files and directories for every suite: the one temporary-directory
// fixture (TempDir, and Sandbox for running launchers), whole files written
// and read, links, paths of a given length, and listings of trees.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvel_test {

namespace fs = std::filesystem;

// The system's temporary directory as it was when the test process
// started: tests change TMPDIR while they run.
const fs::path& temp_base();

// A fresh directory below temp_base(), removed
// with everything in it when the fixture goes. Tests take permissions
// away; they are given back first, so that everything can go.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A TempDir to run launchers in: tmpdir() is the TMPDIR they get, and the
// root is open to other users, so that a run under another uid reaches
// them and finds its way blocked only where the launcher blocks it.
class Sandbox : public TempDir {
 public:
  Sandbox();

  const fs::path& tmpdir() const { return tmpdir_; }
  // Entries directly below tmpdir (names only), sorted: what runs left.
  std::vector<std::string> leftovers() const;

 private:
  fs::path tmpdir_;
};

// Writes content to path with exactly this mode (the umask does not
// apply), making missing parent directories first. Throws on failure.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644);

// The whole file; empty when it cannot be read, as a file not written yet
// or a /proc entry of a process that is gone.
std::string read_file(const fs::path& path);

// A symbolic link at `link` to `target` (stored as given), making missing
// parent directories first. Throws on failure.
void make_symlink(const std::string& target, const fs::path& link);

// An absolute path of exactly `length` characters below base, made of
// components no longer than a file name may be. Nothing is created.
std::string path_of_length(const std::string& base, size_t length);

// Everything below root, one line per node in path order: "d path mode",
// "f path mode size" or "l path -> target". Paths are relative to root;
// modes in octal.
std::vector<std::string> list_tree(const fs::path& root);

}  // namespace torvel_test
