// A separate project finds an installed torvel-onefile with find_package,
// packs its program with torvel_add_onefile and its options, and the
// result runs.
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::Environment;
using torvel_test::run_program;
using torvel_test::TempDir;

TEST(Downstream, PacksWithTheInstalledPackageAndRuns) {
  TempDir scratch;
  const fs::path prefix = scratch / "prefix";
  const auto install =
      run_program(CMAKE_COMMAND, {.arguments = {"--install", PROJECT_BINARY_DIR, "--prefix", prefix}});
  ASSERT_EQ(install.exit_code(), 0) << install.out << install.err;

  // Nothing may point back into the build tree.
  const Environment environment = {{"TORVEL_PACK_LAUNCHER_OBJECT", ""}};
  const auto configure =
      run_program(CMAKE_COMMAND, {.arguments = {"-S", DOWNSTREAM_SOURCE_DIR, "-B", scratch / "build", "-G", CMAKE_GENERATOR,
                                                "-DCMAKE_PREFIX_PATH=" + prefix.native()},
                                  .environment = environment});
  ASSERT_EQ(configure.exit_code(), 0) << configure.out << configure.err;
  const auto build =
      run_program(CMAKE_COMMAND, {.arguments = {"--build", scratch / "build", "--verbose"}, .environment = environment});
  ASSERT_EQ(build.exit_code(), 0) << build.out << build.err;
  EXPECT_NE(build.out.find((prefix / "bin/torvel-pack").native()), std::string::npos)
      << "not packed by the installed torvel-pack:\n" << build.out;

  fs::create_directory(scratch / "tmp");
  const auto run =
      run_program(scratch / "build/greeter", {.arguments = {"one", "two words"}, .tmpdir = scratch / "tmp"});
  EXPECT_EQ(run.exit_code(), 5) << run.err;
  EXPECT_EQ(run.out, "a note beside the program\n[one]\n[two words]\n");

  // The function's options reach torvel-pack.
  const auto list = run_program(prefix / "bin/torvel-pack", {.arguments = {"list", scratch / "build/greeter"}});
  EXPECT_NE(list.out.find("options: signals forward\n"), std::string::npos) << list.out << list.err;
}

}  // namespace
}  // namespace torvel::pack
