// A separate project finds an installed torvel-onefile with find_package,
// packs its program with torvel_add_onefile, and the result runs.
#include <gtest/gtest.h>

#include "test_support.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::ScratchDir;

TEST(Downstream, PacksWithTheInstalledPackageAndRuns) {
  ScratchDir scratch;
  const fs::path prefix = scratch / "prefix";
  const auto install = run_process({CMAKE_COMMAND, "--install", PROJECT_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

  // Nothing may point back into the build tree.
  const std::map<std::string, std::string> environment = {{"TORVEL_PACK_LAUNCHER_OBJECT", ""}};
  const auto configure = run_process({CMAKE_COMMAND, "-S", DOWNSTREAM_SOURCE_DIR, "-B", scratch / "build", "-G",
                                      CMAKE_GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix.native()},
                                     environment);
  ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
  const auto build = run_process({CMAKE_COMMAND, "--build", scratch / "build", "--verbose"}, environment);
  ASSERT_EQ(build.exit_code, 0) << build.out << build.err;
  EXPECT_NE(build.out.find((prefix / "bin/torvel-pack").native()), std::string::npos)
      << "not packed by the installed torvel-pack:\n" << build.out;

  fs::create_directory(scratch / "tmp");
  const auto run = run_process({scratch / "build/greeter", "one", "two words"}, {{"TMPDIR", scratch / "tmp"}});
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_EQ(run.out, "a note beside the program\n[one]\n[two words]\n");
}

}  // namespace
}  // namespace torvel::pack
