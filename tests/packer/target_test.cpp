// Which launcher build and link write: the one for the main program's
// processor, or for --target when the main program is a script; list and
// verify name it; --target against an ELF main program of another
// processor, and a --target nobody knows, are refused with nothing left.
#include <elf.h>
#include <gtest/gtest.h>
#include <sysexits.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using torvel_test::read_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

// The two ELF kinds each carry a processor in their header, which the launcher must match. A
// script carries none, so there --target decides, or this machine when --target is not given.
enum class Main { x86_64_program, aarch64_program, script };

// Whatever its kind, the main program goes to bin/app with mode 0755, so the callers pass the same
// --main for all three. The two fixtures are real programs copied byte for byte, since it is their
// ELF header that decides the launcher.
void write_main(const fs::path& app, Main main) {
  switch (main) {
    case Main::x86_64_program:
      write_file(app / "bin/app", read_file(NEEDS_FIXTURES_DIR "/app_static"), 0755);
      break;
    case Main::aarch64_program:
      write_file(app / "bin/app", read_file(AARCH64_PROGRAM_FIXTURE), 0755);
      break;
    case Main::script: write_file(app / "bin/app", "#!/bin/sh\necho hi\n", 0755); break;
  }
  write_file(app / "data.txt", "data\n");
}

// Reads the processor field straight from the file header, without asking torvel-pack. A file
// shorter than a 64-bit ELF header yields EM_NONE, which no case expects, so the comparison fails
// instead of reading past the end.
std::uint16_t elf_machine(const fs::path& file) {
  const std::string bytes = read_file(file);
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) return EM_NONE;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header.e_machine;
}

// Each run gets its temporary directory from the caller, so a test can look into it afterwards and
// see whether anything was left there.
torvel_test::Outcome torvel_pack(const std::vector<std::string>& arguments, const fs::path& tmpdir) {
  return run_program(torvel_pack_program(), {.arguments = arguments, .tmpdir = tmpdir});
}

// How a launcher is made: `build` of the tree, or `block` then `link`.
enum class Making { build, link };

// Returns the arguments of the last command without running it, so that the caller judges its
// outcome. For link the block has to exist first, so `block` is run here; scratch/app and
// scratch/tmp must be in place before the call.
std::vector<std::string> make_launcher(Making making, const fs::path& scratch, const std::vector<std::string>& target,
                                       const fs::path& output) {
  std::vector<std::string> command;
  if (making == Making::build) {
    command = {"build", scratch / "app", "--main", "bin/app", "-o", output, "--quiet"};
  } else {
    // The block is made without --target, so in the link cases only `link` ever sees that option
    // and a refusal can come from nowhere else.
    const auto block = torvel_pack({"block", scratch / "app", "--main", "bin/app", "-o", scratch / "block", "--quiet"},
                                   scratch / "tmp");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a vector.
    EXPECT_EQ(block.exit_code(), 0) << block.err;
    command = {"link", scratch / "block", "-o", output};
  }
  // An empty `target` adds nothing, which is how a case asks for the default launcher.
  command.insert(command.end(), target.begin(), target.end());
  return command;
}

// `machine` is compared with the launcher's own ELF header and `name` with what list and verify
// print, so the file and the report about it are checked separately.
struct ChoiceCase {
  const char* what;
  Making making;
  Main main;
  std::vector<std::string> target;
  std::uint16_t machine;
  const char* name;
};

TEST(LauncherTarget, FollowsTheMainProgramOrTarget) {
  // The script rows without --target expect x86-64, so they hold only where torvel-pack itself
  // runs on an x86-64 machine.
  const ChoiceCase cases[] = {
      {"x86-64 program", Making::build, Main::x86_64_program, {}, EM_X86_64, "x86_64"},
      {"aarch64 program", Making::build, Main::aarch64_program, {}, EM_AARCH64, "aarch64"},
      {"aarch64 program, --target agreeing", Making::build, Main::aarch64_program, {"--target", "aarch64"},
       EM_AARCH64, "aarch64"},
      {"script, this machine's", Making::build, Main::script, {}, EM_X86_64, "x86_64"},
      {"script, --target aarch64", Making::build, Main::script, {"--target", "aarch64"}, EM_AARCH64, "aarch64"},
      {"script, --target x86_64", Making::build, Main::script, {"--target", "x86_64"}, EM_X86_64, "x86_64"},
      {"linked aarch64 program", Making::link, Main::aarch64_program, {}, EM_AARCH64, "aarch64"},
      {"linked script, --target aarch64", Making::link, Main::script, {"--target", "aarch64"}, EM_AARCH64, "aarch64"},
      {"linked script, this machine's", Making::link, Main::script, {}, EM_X86_64, "x86_64"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so a launcher left by the case before cannot stand in for one
    // that was not written.
    TempDir scratch;
    write_main(scratch / "app", c.main);
    fs::create_directory(scratch / "tmp");
    const fs::path launcher = scratch / "launcher";
    const auto made = torvel_pack(make_launcher(c.making, scratch.path(), c.target, launcher), scratch / "tmp");
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    EXPECT_EQ(elf_machine(launcher), c.machine);
    // The whole line with its newline, such as "launcher: aarch64\n". In list it must begin a line
    // and be followed directly by the options line; in verify it must be the last thing printed.
    const std::string named = std::string("launcher: ") + c.name + "\n";
    const auto list = torvel_pack({"list", launcher}, scratch / "tmp");
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_NE(list.out.find("\n" + named + "options: "), std::string::npos) << list.out;
    const auto verify = torvel_pack({"verify", launcher}, scratch / "tmp");
    EXPECT_EQ(verify.exit_code(), 0) << verify.err;
    EXPECT_TRUE(verify.out.ends_with(" bytes\n" + named)) << verify.out;
  }
}

// `message` is searched for within the error output, so a row may give only the part it cares
// about, as the unknown processors do with "--target".
struct RefusalCase {
  const char* what;
  Making making;
  Main main;
  std::vector<std::string> target;
  std::string message;
};

TEST(LauncherTarget, RefusesATargetTheMainProgramIsNotFor) {
  const RefusalCase cases[] = {
      {"x86-64 program, --target aarch64", Making::build, Main::x86_64_program, {"--target", "aarch64"},
       "--target aarch64, but \"bin/app\" is a program for x86-64"},
      {"aarch64 program, --target x86_64", Making::build, Main::aarch64_program, {"--target", "x86_64"},
       "--target x86_64, but \"bin/app\" is a program for AArch64"},
      {"linked aarch64 program, --target x86_64", Making::link, Main::aarch64_program, {"--target", "x86_64"},
       "--target x86_64, but \"bin/app\" is a program for AArch64"},
      {"unknown processor", Making::build, Main::script, {"--target", "arm64"}, "--target"},
      {"unknown processor, link", Making::link, Main::script, {"--target", "amd64"}, "--target"},
      {"no processor", Making::build, Main::script, {"--target", ""}, "--target"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    write_main(scratch / "app", c.main);
    fs::create_directory(scratch / "tmp");
    // The launcher gets a directory to itself, so that one emptiness check catches a partial or
    // temporary file under whatever name. The block of the link cases lies in scratch, outside
    // both directories that are checked.
    fs::create_directory(scratch / "out");
    const auto made =
        torvel_pack(make_launcher(c.making, scratch.path(), c.target, scratch / "out/launcher"), scratch / "tmp");
    EXPECT_EQ(made.exit_code(), EX_USAGE) << made.err;
    EXPECT_NE(made.err.find(c.message), std::string::npos) << made.err;
    EXPECT_TRUE(fs::is_empty(scratch / "out")) << "output left behind";
    EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "working directory left behind";
  }
}

// The aarch64 launcher unpacks and starts its program under the emulator:
// a script's interpreter is this machine's own /bin/sh, which the kernel
// starts natively when the emulated launcher executes the script.
TEST(LauncherTarget, Aarch64LauncherRunsAScriptUnderTheEmulator) {
  const fs::path emulator = "/usr/bin/qemu-aarch64-static";
  if (!fs::exists(emulator)) GTEST_SKIP() << emulator << " is not installed (scripts/install-deps installs it)";
  TempDir scratch;
  // The script prints each argument followed by a bar, then data.txt found relative to its own
  // path. The output "one|two words|data\n" thus shows that an argument with a space stayed whole
  // and that the tree was unpacked around the script.
  write_file(scratch / "app/bin/app", "#!/bin/sh\nprintf '%s|' \"$@\"; cat \"$(dirname \"$0\")/../data.txt\"\n", 0755);
  write_file(scratch / "app/data.txt", "data\n");
  fs::create_directory(scratch / "tmp");
  const fs::path launcher = scratch / "launcher";
  const auto made = torvel_pack(make_launcher(Making::build, scratch.path(), {"--target", "aarch64"}, launcher),
                                scratch / "tmp");
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  // The emulator is the program started and the launcher its first argument; what follows goes to
  // the launcher and on to the script.
  const auto ran = run_program(emulator, {.arguments = {launcher, "one", "two words"}, .tmpdir = scratch / "tmp"});
  EXPECT_EQ(ran.exit_code(), 0) << ran.err;
  EXPECT_EQ(ran.out, "one|two words|data\n");
  EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "unpacked tree left behind";
}

}  // namespace
