// The examples a user copies work as their comments say. (examples/hello is
// the demo's, checked through `make demo` in demo_test.cpp.)
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::pack_tree;
using torvel_test::run_program;
using torvel_test::TempDir;

// A wrapper script finds the application's code beside itself and runs the
// system's python3 on it; argv[0] and TORVEL_ONEFILE_DIRECTORY name the
// launcher, not the unpacked directory.
TEST(Examples, ThePythonApplicationFindsItsFilesThroughItsWrapper) {
  TempDir scratch;
  fs::create_directories(scratch / "bin");
  fs::create_directories(scratch / "tmp");
  const fs::path launcher = pack_tree(EXAMPLES_DIR "/hello-python", "run", scratch / "bin/hello-python");
  const auto run = run_program(launcher, {.argv0 = "bin/hello-python",
                                          .arguments = {"one", "two words"},
                                          .tmpdir = scratch / "tmp",
                                          .working_directory = scratch.path()});
  EXPECT_EQ(run.exit_code(), 2) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.starts_with("Hello from a packed application run by an interpreter, from Python 3."))
      << run.out;
  for (const std::string& expected : std::vector<std::string>{"arguments: ['one', 'two words']\n", "started as: bin/hello-python\n",
                                     "launcher in: " + (scratch / "bin").native() + "\n"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << "missing: " << expected << "in:\n" << run.out;
  }
  EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "the run left its directory behind";
}

}  // namespace
}  // namespace torvel::pack
