// Fixtures for the packer tests: scratch directories, small trees, and
// running a program in a real child process.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace torvel::pack::testing {

// A fresh directory below the system's temporary directory, removed with
// everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false);
std::string read_file(const std::filesystem::path& path);
void make_symlink(const std::string& target, const std::filesystem::path& link);

struct ProcessResult {
  int exit_code = -1;  // -1 when it died of a signal
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) without a shell; `environment` entries are
// added to or replace this process's variables.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment = {});

// Where the build put torvel-pack.
std::filesystem::path torvel_pack_program();

// Every name below `directory`, recursively, relative to it, sorted.
std::vector<std::string> list_tree(const std::filesystem::path& directory);

}  // namespace torvel::pack::testing
