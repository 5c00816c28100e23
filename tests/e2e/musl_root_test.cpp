// A machine with no glibc at all: musl's loader and C library, busybox as
// its shell and commands, and a program of its own built with musl-gcc.
// A static launcher runs there as anywhere; a program that needs glibc's
// loader fails with the launcher's message naming that loader; and what
// an application starts there sees what it would see started by anyone
// else, nothing of the launcher's.
#include <regex>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"
#include "tests/support/machine_root.h"

using namespace torvel_test;

namespace {

// The machine's own program, where the root holds it.
constexpr char kProbeInside[] = "/usr/bin/musl-probe";

class MuslRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized_build()) GTEST_SKIP() << "the sanitizer build links launchers dynamically";
    if (const std::string why = why_roots_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = why_no_musl_root(); !why.empty()) GTEST_SKIP() << why;
    if (std::string(TORVEL_MUSL_PROBE_PATH).empty()) GTEST_SKIP() << "the build was configured without musl-gcc";
  }

  // The tree holding only `program` as bin/app, packed.
  fs::path pack_program(const fs::path& program) {
    const fs::path tree = sandbox_ / "tree";
    fs::create_directories(tree / "bin");
    fs::copy_file(program, tree / "bin/app");
    return pack_tree(tree, "bin/app", sandbox_ / "app");
  }

  // The musl machine, with the launcher as /app and the probe as its own program.
  fs::path make_musl_root(const fs::path& launcher) {
    RootContents contents = musl_root_contents();
    contents.files.push_back({"/app", launcher});
    contents.files.push_back({kProbeInside, TORVEL_MUSL_PROBE_PATH});
    return make_root(sandbox_ / "root", contents);
  }

  Sandbox sandbox_;
};

TEST_F(MuslRootTest, AStaticLauncherRunsThereAndRemovesItsDirectory) {
  const fs::path root = make_musl_root(pack_program(TORVEL_STATIC_APP_PATH));
  const Outcome outcome = run_in_root(root, "/app", {.arguments = {"one", "two words", ""}});
  EXPECT_EQ(outcome.exit_code(), 3) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(std::regex_match(outcome.out, std::regex("exe /tmp/" + run_name_pattern() +
                                                       "/bin/app\narg one\narg two words\narg \n")))
      << outcome.out;
  EXPECT_EQ(listing(root / "tmp"), std::vector<std::string>{});
}

// The kernel says "no such file" of the program; the launcher adds which
// file is missing: glibc's loader, which this machine lacks.
TEST_F(MuslRootTest, AProgramThatNeedsGlibcFailsNamingTheMissingLoader) {
  const fs::path root = make_musl_root(pack_program(TORVEL_GLIBC_APP_PATH));
  const Outcome outcome = run_in_root(root, "/app", {.arguments = {"one"}});
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error, couldn't launch child (exec): No such file or directory\n"
            "Error, the program's interpreter '/lib64/ld-linux-x86-64.so.2' is not on this machine.\n");
  EXPECT_EQ(listing(root / "tmp"), std::vector<std::string>{});
}

// A shell script application (the machine's busybox runs it) starts the
// machine's own program, which sees the arguments it was given and the
// loader variables the caller set, exactly as when started directly:
// none when the caller set none.
TEST_F(MuslRootTest, TheMachinesProgramStartedByAScriptSeesNoLoaderVariableOfTheLaunchers) {
  const fs::path tree = sandbox_ / "tree";
  write_file(tree / "bin/start", std::string("#!/bin/sh\n") + kProbeInside + " \"$@\"\n", 0755);
  const fs::path root = make_musl_root(pack_tree(tree, "bin/start", sandbox_ / "app"));

  struct Case {
    const char* name;
    Environment environment;
    std::string loader_variables;  // the probe's "env" lines
  };
  const Case cases[] = {
      {"the caller sets none", {}, ""},
      {"the caller sets one", {{"LD_LIBRARY_PATH", "/opt/caller/lib"}}, "env LD_LIBRARY_PATH=/opt/caller/lib\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOptions options = {.arguments = {"one", "two words"}, .environment = c.environment};
    const Outcome direct = run_in_root(root, kProbeInside, options);
    EXPECT_EQ(direct.exit_code(), 0) << direct.err;
    EXPECT_EQ(direct.out, std::string("argv ") + kProbeInside + "\nargv one\nargv two words\n" + c.loader_variables);

    const Outcome launched = run_in_root(root, "/app", options);
    EXPECT_EQ(launched.exit_code(), 0) << launched.err;
    EXPECT_EQ(launched.err, "");
    EXPECT_EQ(launched.out, direct.out);
    EXPECT_EQ(listing(root / "tmp"), std::vector<std::string>{});
  }
}

}  // namespace
