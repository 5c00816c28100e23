#include "packer/link.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "packer/block_assembly.h"
#include "packer/launcher_image.h"
#include "packer/output_file.h"
#include "packer/pack_error.h"

extern char** environ;

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockFileReadChunk = 1 << 20;

void write_text_file(const fs::path& path, const std::string& text) {
  NewFile file(path);
  file.write(as_bytes(text));
  file.close();
}

void copy_file_into(const fs::path& source, ByteSink& out) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_system_error("couldn't read " + quote_name(source.native()), errno);
  std::vector<std::byte> buffer(kBlockFileReadChunk);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(in);
      throw_system_error("couldn't read " + quote_name(source.native()), error);
    }
    if (got == 0) break;
    out.write({buffer.data(), static_cast<size_t>(got)});
  }
  ::close(in);
}

// The compiler driver: CC split at blanks, or "cc".
std::vector<std::string> compiler_command() {
  std::vector<std::string> words;
  const char* cc = ::getenv("CC");
  std::istringstream split(cc && *cc ? cc : "cc");
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty()) words.push_back("cc");
  return words;
}

// Runs argv without a shell, from `directory`, and waits for it.
void run_command(const std::vector<std::string>& argv, const fs::path& directory) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid;
  const int spawn_error = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    throw_system_error("couldn't run the compiler " + quote_name(argv[0]) + " (set CC to choose one)", spawn_error);
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_system_error("couldn't wait for the compiler", errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::string outcome = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status));
  throw PackError("linking the launcher failed: " + quote_name(argv[0]) + " ended with " + outcome);
}

}  // namespace

fs::path link_empty_launcher(const LinkWorkspace& workspace, const fs::path& launcher_object,
                             const LauncherOptions& options) {
  write_text_file(workspace.directory() / LinkWorkspace::kAssemblyName,
                  block_assembly(encode_options_record(options)));
  write_text_file(workspace.directory() / LinkWorkspace::kLinkerScriptName, block_linker_script());
  // Assembled on its own under a fixed name: in one step the compiler
  // would name the object after a random temporary file, and that name
  // would end up in the symbol table and make every launcher differ.
  std::vector<std::string> assemble = compiler_command();
  assemble.insert(assemble.end(), {"-c", "-o", LinkWorkspace::kObjectName, LinkWorkspace::kAssemblyName});
  run_command(assemble, workspace.directory());

  std::vector<std::string> link = compiler_command();
  link.insert(link.end(), {"-o", LinkWorkspace::kLinkedName, LinkWorkspace::kObjectName,
                           fs::absolute(launcher_object).native(),
                           std::string("-Wl,-T,") + LinkWorkspace::kLinkerScriptName,
                           // Debug sections only; list and verify need the symbols.
                           "-Wl,--strip-debug", "-Wl,--gc-sections", "-Wl,-O1",
                           // Bind the few C library calls at load time: cheaper
                           // than one lazy resolution per first call, and the
                           // relocations can then be made read-only.
                           "-Wl,-z,now", "-Wl,-z,relro"});
  // No program interpreter and no shared library: a launcher runs on any
  // kernel that runs x86-64 programs, and its addresses stay randomised.
  if (TORVEL_LAUNCHER_STATIC) link.push_back("-static-pie");
  std::istringstream extra_flags(TORVEL_LAUNCHER_LINK_FLAGS);
  for (std::string flag; extra_flags >> flag;) link.push_back(flag);
  run_command(link, workspace.directory());
  return workspace.directory() / LinkWorkspace::kLinkedName;
}

void link_block_file(const fs::path& block, const fs::path& output, const fs::path& launcher_object,
                     const LauncherOptions& options) {
  LinkWorkspace workspace;
  LauncherWriter launcher(link_empty_launcher(workspace, launcher_object, options), output);
  copy_file_into(block, launcher);
  launcher.commit();
}

}  // namespace torvel::pack
