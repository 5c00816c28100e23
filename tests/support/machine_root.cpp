/*
 * Builds small root directories and runs programs chrooted into them. make_root fills a tree from
 * a RootContents, such as the one musl_root_contents describes; run_in_root then wraps the
 * caller's in_child, so that the child sets its environment, enters the root and only then runs
 * the caller's step. The two functions that return a reason give an empty string when the work can
 * go ahead. Entry steps run in the child, where a failure is told by a message on stderr and an
 * exit status.
 */
#include "tests/support/machine_root.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "tests/support/elf_file.h"

namespace torvel_test {

namespace {

// What a child that cannot enter the root ends with, so that a test's
// failure says which step it was; above what the programs run there use.
constexpr int kNamespaceFailed = 122;
constexpr int kChrootFailed = 121;

constexpr char kMuslLoader[] = "/lib/ld-musl-x86_64.so.1";
constexpr char kMuslLibraryInside[] = "/lib/x86_64-linux-musl/libc.so";
constexpr char kBusybox[] = "/bin/busybox";

// The commands a shell script of an application expects to find.
constexpr const char* kBusyboxCommands[] = {
    "sh",   "ash",  "cat",  "echo",    "env",      "printf", "test",  "[",     "true",  "false", "ls",
    "mkdir", "rm",  "cp",   "mv",      "ln",       "chmod",  "pwd",   "id",    "uname", "grep",  "sed",
    "head", "tail", "wc",   "tr",      "sort",     "dirname", "basename", "readlink", "sleep", "find", "xargs",
};

// Each missing directory from root down to `inside`'s parent, mode 0755
// whatever the umask.
void make_parents(const fs::path& root, const std::string& inside) {
  fs::path directory = root;
  // relative_path drops the leading slash, because appending an absolute path would replace root
  // and reach the host's own directories. For /lib/x86_64-linux-musl/libc.so the loop makes lib,
  // then lib/x86_64-linux-musl; directories already there keep their mode.
  const fs::path parent = fs::path(inside).relative_path().parent_path();
  for (const fs::path& component : parent) {
    directory /= component;
    if (fs::is_directory(directory)) continue;
    fs::create_directory(directory);
    fs::permissions(directory, fs::perms(0755));
  }
}

// Whether this process may make a mount namespace: asked in a child, so
// that this process keeps the one it has.
bool mount_namespace_available() {
  const pid_t child = fork();
  if (child < 0) return false;
  // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
  // buffers.
  if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Judged by PT_INTERP, which names the loader of a dynamically linked program; a static
// position-independent program has a dynamic segment too, so that segment would not tell them
// apart.
bool is_linked_statically(const fs::path& program) {
  const std::vector<Elf64_Phdr> segments = read_elf_file(program).segments();
  return std::none_of(segments.begin(), segments.end(),
                      [](const Elf64_Phdr& segment) { return segment.p_type == PT_INTERP; });
}

// In the child about to exec: a mount namespace of its own, mounts not
// shared back, proc on the root's /proc, then the root itself.
void enter_root(const fs::path& root) {
  // Mounts are made private before proc is mounted, or that mount could propagate to the host;
  // proc is mounted before the chroot, while root's path still resolves. The mount goes away with
  // the namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", (root / "proc").c_str(), "proc", 0, nullptr) != 0) {
    dprintf(2, "entering a mount namespace for %s: %s\n", root.c_str(), strerror(errno));
    _exit(kNamespaceFailed);
  }
  xchroot_into(root);
}

}  // namespace

void xchroot_into(const fs::path& root) {
  // chroot leaves the working directory where it was, outside the new root, so chdir must follow.
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
    dprintf(2, "chroot %s: %s\n", root.c_str(), strerror(errno));
    _exit(kChrootFailed);
  }
}

std::string why_roots_cannot_run() {
  if (geteuid() != 0) return "chroot and a mount namespace need root";
  static const bool available = mount_namespace_available();
  if (!available) return "no mount namespace can be made here";
  return "";
}

fs::path make_root(const fs::path& root, const RootContents& contents) {
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  fs::create_directory(root / "proc");
  fs::permissions(root / "proc", fs::perms(0755));
  if (contents.with_tmp) {
    fs::create_directory(root / "tmp");
    // The umask applies to create_directory, so the sticky, world-writable mode is set separately.
    fs::permissions(root / "tmp", fs::perms(01777));
  }
  for (const RootFile& file : contents.files) {
    make_parents(root, file.inside);
    fs::copy_file(file.source, root / fs::path(file.inside).relative_path());
  }
  for (const RootLink& link : contents.links) {
    make_parents(root, link.inside);
    fs::create_symlink(link.target, root / fs::path(link.inside).relative_path());
  }
  return root;
}

std::string why_no_musl_root() {
  const std::string install = ": scripts/install-deps installs ";
  if (!fs::exists(kMuslLoader)) return std::string(kMuslLoader) + " is missing" + install + "musl";
  if (!fs::exists(kBusybox)) return std::string(kBusybox) + " is missing" + install + "busybox-static";
  if (!is_linked_statically(kBusybox)) {
    return std::string(kBusybox) + " is linked dynamically" + install + "busybox-static";
  }
  return "";
}

RootContents musl_root_contents() {
  RootContents contents;
  // The loader is resolved to its real file and copied once, under the library path; the link
  // below, relative to /lib, leads to that copy. canonical throws when the loader is missing, so
  // why_no_musl_root comes first.
  contents.files.push_back({kMuslLibraryInside, fs::canonical(kMuslLoader)});
  contents.links.push_back({kMuslLoader, "x86_64-linux-musl/libc.so"});
  contents.files.push_back({kBusybox, kBusybox});
  for (const char* command : kBusyboxCommands) contents.links.push_back({std::string("/bin/") + command, "busybox"});
  return contents;
}

Outcome run_in_root(const fs::path& root, const fs::path& program, RunOptions options) {
  return run_in_root(root, program, std::move(options), enter_root);
}

Outcome run_in_root(const fs::path& root, const fs::path& program, RunOptions options, const RootEntry& enter) {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const auto& [name, value] : options.environment) {
    if (value) environment.emplace_back(name, *value);
  }
  // Added last, so that tmpdir wins over a TMPDIR in options.environment when setenv overwrites.
  if (!options.tmpdir.empty()) environment.emplace_back("TMPDIR", options.tmpdir.string());
  options.tmpdir.clear();
  std::function<void()> then = std::move(options.in_child);
  // root and enter are captured by reference, so this callback must not be kept beyond the call to
  // run_in_root.
  options.in_child = [&root, &enter, environment, then] {
    clearenv();
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    enter(root);
    if (then) then();
  };
  return run_program(program, options);
}

}  // namespace torvel_test
