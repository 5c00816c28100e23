// An aarch64 machine on this x86-64 one: programs run in a user and mount
// namespace of their own whose binfmt_misc hands every aarch64 program to
// the user-mode emulator, so that an aarch64 launcher, the program it
// starts and whatever that program starts again all run. The registration
// lives and dies with the namespace: the host's binfmt_misc is never
// touched. The emulator is opened when it is registered, so a chrooted
// run needs no file of it in the root.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/process.h"

namespace torvel_test {

namespace fs = std::filesystem;

// Why aarch64 programs cannot run here (no emulator installed, not root,
// no user namespace to be had, a kernel whose binfmt_misc is not one per
// user namespace); empty when they can. For GTEST_SKIP.
std::string why_no_emulator();

// run_program, the program (or its wrapper) started in such a namespace.
// options.in_child runs there, last.
Outcome run_emulated(const fs::path& program, RunOptions options = {});

// run_in_root, the root entered from such a namespace: this machine's
// /proc is bound onto the root's /proc (a namespace of this kind may not
// mount a new one) and the root holds nothing of the emulator.
Outcome run_emulated_in_root(const fs::path& root, const fs::path& program, RunOptions options = {});

}  // namespace torvel_test
