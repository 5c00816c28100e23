// The launcher's own path as the kernel reports it: the running file,
// remembered after the file moved, and given in full at 4095 characters.
#include "lowlevel/self_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

using torvel_test::Outcome;
using torvel_test::run_program;
using torvel_test::TempDir;

// A copy of the probe program at path, ready to run.
void place_probe(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(SELF_PATH_PROBE, path);
  fs::permissions(path, fs::perms::owner_all);
}

std::string probe_report(const std::string& first, const std::string& resolved) {
  return "first=" + first + "\nsecond=" + first + "\nsame_pointer=1\nloaded=" + first +
         "\nresolved=" + resolved + "\n";
}

class SelfPathTest : public testing::Test {
 protected:
  TempDir dir_;
  // The kernel reports the path with symbolic links resolved.
  std::string root_ = fs::canonical(dir_.path()).string();
};

TEST_F(SelfPathTest, ReportsTheRunningExecutable) {
  std::string probe = root_ + "/probe";
  place_probe(probe);

  Outcome run = run_program(probe);

  ASSERT_TRUE(run.returned()) << run.err;
  EXPECT_EQ(run.out, probe_report(probe, probe));
}

// Both caches answer later requests without reading the link again.
TEST_F(SelfPathTest, KeepsTheFirstAnswerAfterTheExecutableMoved) {
  std::string probe = root_ + "/probe";
  place_probe(probe);

  Outcome run = run_program(probe, {.arguments = {root_ + "/moved"}});

  ASSERT_TRUE(run.returned()) << run.err;
  EXPECT_EQ(run.out, probe_report(probe, "(failed)"));
}

TEST_F(SelfPathTest, ReportsAPathOf4095CharactersInFull) {
  std::string probe = torvel_test::path_of_length(root_, 4095);
  ASSERT_EQ(probe.size(), 4095u);
  place_probe(probe);

  Outcome run = run_program(probe);

  ASSERT_TRUE(run.returned()) << run.err;
  EXPECT_EQ(run.out, probe_report(probe, probe));
}

}  // namespace
