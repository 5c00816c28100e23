#include "packer/link.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "packer/output_file.h"
#include "packer/pack_error.h"
#include "packer/temp_registry.h"
#include "payload/block_format.h"

extern char** environ;

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

constexpr char kBlockFileName[] = "block.bin";
constexpr char kAssemblyFileName[] = "payload.S";
constexpr char kPayloadObjectName[] = "payload.o";
constexpr char kLauncherObjectName[] = "torvel_launcher.o";
constexpr char kLauncherObjectVariable[] = "TORVEL_PACK_LAUNCHER_OBJECT";
constexpr size_t kCopyChunk = 1 << 20;

// Flags the build adds to every launcher link, e.g. a sanitizer's run time
// for a launcher object built with that sanitizer.
#ifndef TORVEL_LAUNCHER_LINK_FLAGS
#define TORVEL_LAUNCHER_LINK_FLAGS ""
#endif

#ifndef TORVEL_LAUNCHER_RELATIVE_DIR
#define TORVEL_LAUNCHER_RELATIVE_DIR "../lib/torvel-onefile"
#endif

fs::path own_directory() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw_system_error("couldn't find this program's own path", error.value());
  return self.parent_path();
}

void write_text_file(const fs::path& path, const std::string& text) {
  NewFile file(path);
  file.write(as_bytes(text));
  file.close();
}

void copy_file_into(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_system_error("couldn't read " + quote_name(source.native()), errno);
  NewFile out(destination);
  std::vector<std::byte> buffer(kCopyChunk);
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
  out.close();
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

fs::path find_launcher_object() {
  if (const char* override_path = ::getenv(kLauncherObjectVariable); override_path && *override_path) {
    if (!fs::exists(override_path)) {
      throw PackError(std::string(kLauncherObjectVariable) + " names " + quote_name(override_path) +
                      ", which does not exist");
    }
    return override_path;
  }
  const fs::path here = own_directory();
  std::vector<fs::path> candidates = {(here / TORVEL_LAUNCHER_RELATIVE_DIR / kLauncherObjectName).lexically_normal(),
                                      (here / "../lib/torvel-onefile" / kLauncherObjectName).lexically_normal()};
  for (const fs::path& candidate : candidates) {
    if (fs::exists(candidate)) return candidate;
  }
  throw PackError("couldn't find the launcher object " + quote_name(candidates.front().native()) + "; set " +
                  kLauncherObjectVariable + " to its path");
}

std::string payload_assembly() {
  std::ostringstream text;
  text << "\t.section " TORVEL_BLOCK_SECTION ",\"a\",@progbits\n"
       << "\t.balign 16\n"
       << "\t.globl " TORVEL_BLOCK_DATA_SYMBOL "\n"
       << TORVEL_BLOCK_DATA_SYMBOL ":\n"
       << "\t.incbin \"" << kBlockFileName << "\"\n"
       << TORVEL_BLOCK_DATA_SYMBOL "_end:\n"
       << "\t.balign 8\n"
       << "\t.globl " TORVEL_BLOCK_SIZE_SYMBOL "\n"
       << TORVEL_BLOCK_SIZE_SYMBOL ":\n"
       << "\t.quad " TORVEL_BLOCK_DATA_SYMBOL "_end - " TORVEL_BLOCK_DATA_SYMBOL "\n"
       << "\t.section .note.GNU-stack,\"\",@progbits\n";
  return text.str();
}

std::vector<std::string> compiler_command() {
  std::vector<std::string> words;
  const char* cc = ::getenv("CC");
  std::istringstream split(cc && *cc ? cc : "cc");
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty()) words.push_back("cc");
  return words;
}

LinkWorkspace::LinkWorkspace() {
  const char* tmpdir = ::getenv("TMPDIR");
  std::string pattern = (fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / "torvel-pack.XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw_system_error("couldn't create a working directory like " + quote_name(pattern), errno);
  }
  directory_ = pattern;
  register_temporary_path(directory_, true);
  register_temporary_path(directory_ / kBlockFileName);
  register_temporary_path(directory_ / kAssemblyFileName);
  register_temporary_path(directory_ / kPayloadObjectName);
}

LinkWorkspace::~LinkWorkspace() {
  for (const char* name : {kBlockFileName, kAssemblyFileName, kPayloadObjectName}) {
    ::unlink((directory_ / name).c_str());
    unregister_temporary_path(directory_ / name);
  }
  ::rmdir(directory_.c_str());
  unregister_temporary_path(directory_);
}

fs::path LinkWorkspace::block_path() const { return directory_ / kBlockFileName; }

void LinkWorkspace::link(const fs::path& output, const fs::path& launcher_object) {
  write_text_file(directory_ / kAssemblyFileName, payload_assembly());
  // Assembled on its own under a fixed name: in one step the compiler
  // would name the object after a random temporary file, and that name
  // would end up in the symbol table and make every launcher differ.
  std::vector<std::string> assemble = compiler_command();
  assemble.insert(assemble.end(), {"-c", "-o", kPayloadObjectName, kAssemblyFileName});
  run_command(assemble, directory_);

  OutputFile executable(output, 0755);
  executable.close_for_external_writer();
  std::vector<std::string> link = compiler_command();
  link.insert(link.end(), {"-o", fs::absolute(executable.temporary_path()).native(), kPayloadObjectName,
                           fs::absolute(launcher_object).native(),
                           // Debug sections only; list and verify need the symbols.
                           "-Wl,--strip-debug", "-Wl,--gc-sections", "-Wl,-O1",
                           // Bind the few C library calls at load time: cheaper
                           // than one lazy resolution per first call, and the
                           // relocations can then be made read-only.
                           "-Wl,-z,now", "-Wl,-z,relro"});
  std::istringstream extra_flags(TORVEL_LAUNCHER_LINK_FLAGS);
  for (std::string flag; extra_flags >> flag;) link.push_back(flag);
  run_command(link, directory_);
  executable.commit();
}

void link_block_file(const fs::path& block, const fs::path& output, const fs::path& launcher_object) {
  LinkWorkspace workspace;
  copy_file_into(block, workspace.block_path());
  workspace.link(output, launcher_object);
}

}  // namespace torvel::pack
