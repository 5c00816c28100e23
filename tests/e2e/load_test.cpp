// Many runs of one packed application at once: every run succeeds with its
// own output and status, every per-run directory is its own and gone
// afterwards, and the reclaim scans of all these runs, each of which sees
// every other's aged lock file, never take a file from a run that is
// still going.
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

constexpr size_t kRuns = 200;
constexpr size_t kParallel = 8;
constexpr int kDataFiles = 12;
constexpr int kPlantedLeftovers = 40;

// The content the test program expects in data file k (verify-under-sweep).
std::string sweep_content(int k) { return std::string(1000 + k, static_cast<char>('a' + k % 26)); }

class LoadTest : public ::testing::Test {
 protected:
  static const fs::path& launcher() {
    std::map<std::string, std::string> files;
    for (int k = 0; k < kDataFiles; ++k) files["data/f" + std::to_string(k)] = sweep_content(k);
    return packed_test_app(files);
  }

  Sandbox sandbox_;
};

TEST_F(LoadTest, TwoHundredRunsEightAtATime) {
  std::vector<BatchRun> runs;
  for (size_t i = 0; i < kRuns; ++i) runs.push_back({{"print", "run " + std::to_string(i)}});
  std::vector<Outcome> outcomes = run_batch(launcher(), runs, kParallel, sandbox_.tmpdir(), sandbox_.path() / "out");

  std::set<std::string> directories;
  for (size_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Outcome& outcome = outcomes[i];
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("argv[2]=run " + std::to_string(i) + "\n"), std::string::npos);
    std::string directory = program_directory(outcome.out);
    EXPECT_EQ(fs::path(directory).parent_path(), sandbox_.tmpdir());
    EXPECT_TRUE(std::regex_match(fs::path(directory).filename().string(), std::regex(run_name_pattern())));
    directories.insert(directory);
  }
  EXPECT_EQ(directories.size(), kRuns) << "two runs shared a directory";
  EXPECT_EQ(listing(sandbox_.tmpdir()), std::vector<std::string>{});
}

// Each program ages its own lock file at once, so every other run's scan
// takes it for a leftover candidate, and waits until it sees another live
// run in the same state; then it checks all its files. Leftovers of ended
// runs planted beforehand are all reclaimed meanwhile.
TEST_F(LoadTest, TwoHundredRunsWithEveryScanTryingTheOthers) {
  for (int i = 0; i < kPlantedLeftovers; ++i) {
    plant_leftover(sandbox_.tmpdir(), "onefile_" + std::to_string(100000 + i) + "_000000_AAAAAAAAAAA");
  }

  std::vector<BatchRun> runs(kRuns, BatchRun{{"verify-under-sweep", std::to_string(kDataFiles)}});
  std::vector<Outcome> outcomes = run_batch(launcher(), runs, kParallel, sandbox_.tmpdir(), sandbox_.path() / "out");

  size_t saw_peer = 0;
  for (size_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Outcome& outcome = outcomes[i];
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out.rfind("verified " + std::to_string(kDataFiles) + " peer=", 0), 0u) << outcome.out;
    if (outcome.out.find("peer=1") != std::string::npos) ++saw_peer;
  }
  // Nearly every run overlapped with another live, aged one.
  EXPECT_GE(saw_peer, kRuns * 3 / 4);
  printf("%zu of %zu runs saw another live run with an aged lock file\n", saw_peer, kRuns);
  EXPECT_EQ(listing(sandbox_.tmpdir()), std::vector<std::string>{});
}

}  // namespace
