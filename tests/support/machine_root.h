// Other machines for launchers to run on, built as roots of their own from
// this machine's files: a root that holds exactly the files a test names,
// or a root with no glibc (musl's loader and C library, busybox as the
// shell and the usual commands). A program runs inside one chrooted, in a
// mount namespace of its own with /proc mounted there, with none of this
// process's environment. Only root can do that; the tests ask first.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace torvel_test {

namespace fs = std::filesystem;

// A file of this machine copied into a root (its mode kept), or a link
// made there; `inside` is its absolute path in the root.
struct RootFile {
  std::string inside;
  fs::path source;
};
struct RootLink {
  std::string inside;
  std::string target;
};

struct RootContents {
  std::vector<RootFile> files{};
  std::vector<RootLink> links{};
  bool with_tmp = true;  // an empty /tmp, mode 1777, as a system makes it
};

// Why programs cannot be run in a root here (not root, no mount namespace
// to be had); empty when they can. For GTEST_SKIP.
std::string why_roots_cannot_run();

// Makes `root` (missing, or empty) a directory holding exactly an empty
// /proc to mount on, /tmp unless without it, and the given files and
// links, their parent directories made 0755. Throws on failure. Returns root.
fs::path make_root(const fs::path& root, const RootContents& contents);

// Why a root without glibc cannot be made here (a Debian package
// scripts/install-deps installs is missing); empty when it can.
std::string why_no_musl_root();

// A root without glibc, as the packages install it on a musl system:
// /lib/ld-musl-x86_64.so.1, the loader that is also the C library, a link
// to /lib/x86_64-linux-musl/libc.so; /bin/busybox, with /bin/sh and the
// usual commands linked to it. Programs built with musl-gcc run there.
RootContents musl_root_contents();

// Runs program, a path inside root, there: in a mount namespace of its
// own with proc mounted on root's /proc, chrooted, in "/", with nothing
// of this process's environment but options.environment's values (and
// options.tmpdir). options.in_child runs inside the root, last.
Outcome run_in_root(const fs::path& root, const fs::path& program, RunOptions options = {});

// In a child about to exec, its mounts made: chroot into `root` and go to
// its "/", or end the child saying why.
void xchroot_into(const fs::path& root);

// The same run, the child entering the root by `enter` (which ends the
// child when it cannot) instead: for namespaces of its own made first.
using RootEntry = std::function<void(const fs::path& root)>;
Outcome run_in_root(const fs::path& root, const fs::path& program, RunOptions options, const RootEntry& enter);

}  // namespace torvel_test
