/*
 * Makes scratch directories, files and links for tests, and runs programs as child processes with
 * their output captured. A run sends the child's stdout and stderr to two files in a scratch
 * directory of its own, waits for the child to end, and reads both back before that directory is
 * removed. Because files and not pipes take the output, a child that writes a lot cannot block on
 * a full pipe. A failed mkdtemp, symlink or spawn is thrown as std::runtime_error.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace torvel::pack::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "torvel-pack-test.XXXXXX").native();
  // mkdtemp writes the final name over the X's in place, so path_ can be set only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Each call here takes an error code, since an exception leaving a destructor would end the test
  // program.
  std::error_code ignored;
  // Tests take permissions away; give them back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // The bits are added before the iterator steps on, so that it can then enter the directory.
    // Links are left out because changing permissions follows them, perhaps out of the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& content, bool executable) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode changes. Setting the mode explicitly keeps the umask out of it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void make_symlink(const std::string& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink failed");
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
  ScratchDir capture;
  const fs::path out_path = capture / "out";
  const fs::path err_path = capture / "err";

  // Keyed by name, so an override replaces the inherited value instead of adding a second entry.
  // The split is at the first '=': "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : variables) env_strings.push_back(name + "=" + value);
  std::vector<char*> env_pointers;
  // Pointers are taken only once env_strings is complete; a later push_back could move the
  // strings.
  for (std::string& text : env_strings) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input sees end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const int error = ::posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("couldn't start " + argv[0]);
  int status = 0;
  // A wait interrupted by a signal is taken up again.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ProcessResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

fs::path torvel_pack_program() { return TORVEL_PACK_PROGRAM; }

std::vector<std::string> list_tree(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    names.push_back(fs::relative(entry.path(), directory).native());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace torvel::pack::testing
