#include "tests/support/emulated_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/machine_root.h"

namespace torvel_test {

namespace {

constexpr char kEmulator[] = "/usr/bin/qemu-aarch64-static";

// What a child that cannot set the machine up ends with, so that a test's
// failure says which step it was; above what the programs run there use.
constexpr int kEmulatorFailed = 123;

// An aarch64 ELF executable or shared object: the identification and the
// type and machine fields, with the mask letting ET_EXEC and ET_DYN both
// through. The kernel reads the escapes itself. F: the emulator is opened
// now, not looked up at each exec in whatever root the program runs.
constexpr char kRegistration[] =
    R"(:torvel-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:)"
    R"(\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:)"
    "/usr/bin/qemu-aarch64-static:F";

std::string failure(const std::string& step) { return step + ": " + strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  close(fd);
  errno = saved;
  return written;
}

// In a child about to exec: a user namespace where this process is root,
// a mount namespace it owns, its own binfmt_misc with the emulator in it.
// Returns what failed, empty when all went well.
std::string enter_emulated_machine() {
  const std::string uid_map = "0 " + std::to_string(geteuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(getegid()) + " 1";
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failure("a user and mount namespace");
  if (!write_text("/proc/self/setgroups", "deny")) return failure("denying setgroups");
  if (!write_text("/proc/self/uid_map", uid_map)) return failure("the uid map");
  if (!write_text("/proc/self/gid_map", gid_map)) return failure("the gid map");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making mounts private");
  if (mount("binfmt_misc", "/proc/sys/fs/binfmt_misc", "binfmt_misc", 0, nullptr) != 0) {
    return failure("mounting a binfmt_misc of the namespace's own");
  }
  if (!write_text("/proc/sys/fs/binfmt_misc/register", kRegistration)) return failure("registering the emulator");
  return "";
}

void xenter_emulated_machine() {
  if (const std::string error = enter_emulated_machine(); !error.empty()) {
    dprintf(2, "emulated machine: %s\n", error.c_str());
    _exit(kEmulatorFailed);
  }
}

void xenter_emulated_root(const fs::path& root) {
  xenter_emulated_machine();
  if (mount("/proc", (root / "proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    dprintf(2, "binding /proc into %s: %s\n", root.c_str(), strerror(errno));
    _exit(kEmulatorFailed);
  }
  xchroot_into(root);
}

}  // namespace

std::string why_no_emulator() {
  if (access(kEmulator, X_OK) != 0) {
    return std::string(kEmulator) + " is missing: scripts/install-deps installs qemu-user-static";
  }
  // Mapped into the namespace, root still owns "/" and /tmp; anyone else
  // leaves them to the overflow uid, which the trust rule refuses.
  if (geteuid() != 0) return "the emulated machine needs root, so that root's directories stay root's there";
  static const std::string why = [] {
    const Outcome probe = run_in_child([] {
      if (const std::string error = enter_emulated_machine(); !error.empty()) {
        dprintf(2, "%s", error.c_str());
        _exit(1);
      }
    });
    return probe.returned() ? std::string() : "no emulated machine here: " + probe.err;
  }();
  return why;
}

Outcome run_emulated(const fs::path& program, RunOptions options) {
  std::function<void()> then = std::move(options.in_child);
  options.in_child = [then] {
    xenter_emulated_machine();
    if (then) then();
  };
  return run_program(program, options);
}

Outcome run_emulated_in_root(const fs::path& root, const fs::path& program, RunOptions options) {
  return run_in_root(root, program, std::move(options), xenter_emulated_root);
}

}  // namespace torvel_test
