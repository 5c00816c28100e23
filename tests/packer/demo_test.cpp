// `make demo`: the example application, packed by scripts/demo, runs with
// its library, its data file read through a link, and both arguments.
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

using torvel_test::run_program;
using torvel_test::TempDir;

TEST(Demo, PacksAndRunsTheExampleApplication) {
  TempDir scratch;
  const auto demo =
      run_program("/bin/sh", {.arguments = {DEMO_SCRIPT, PROJECT_BINARY_DIR}, .tmpdir = scratch.path()});
  ASSERT_EQ(demo.exit_code(), 0) << demo.out << demo.err;
  for (const char* expected : {
           "Hello from hello, packed into one file.\n",
           "share/message says: this line comes from a data file inside the packed application\n",
           "argument 1: [first]\nargument 2: [second argument]\n",
           "link -             -  share/message -> greeting.txt\n",
           "== exit status 0; packed file ",
       }) {
    EXPECT_NE(demo.out.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << demo.out;
  }
  EXPECT_NE(demo.err.find("4 entries"), std::string::npos) << demo.err;
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "the run left its directory behind";
}

}  // namespace
}  // namespace torvel::pack
