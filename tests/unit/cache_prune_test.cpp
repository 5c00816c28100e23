// The pruning pass's age rule, with the pass's clock moved on: a copy's
// last use is its last-use file's modification time or, for a copy of a
// launcher that keeps none, when its top last changed. Nobody can set a
// change time back, so the pass runs as of days later instead.
#include "launcher/cache_prune.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "launcher/run_directory.h"
#include "lowlevel/bounded_string.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

using torvel_test::Outcome;
using torvel_test::run_in_child;
using torvel_test::TempDir;
using torvel_test::write_file;

constexpr int kDay = 24 * 60 * 60;

bool never_stop() { return false; }

TEST(CachePrunePass, ACopysLastUseIsItsLastUseFileOrElseWhenItsTopChanged) {
  struct Row {
    const char* what;
    std::optional<int> used_days_before;  // the last-use file's time, before the pass; none: no file
    int pass_days_later;                  // the pass's clock, after the copy was made
    uint32_t keep_days;
    bool kept;
  };
  const Row rows[] = {
      {"no last-use file, the top changed 31 days before the pass", std::nullopt, 31, 30, false},
      {"no last-use file, the top changed 29 days before the pass", std::nullopt, 29, 30, true},
      {"a last-use file a day before the pass, the top 31 days", 1, 31, 30, true},
      {"a last-use file 31 days before the pass, the top changed at it", 31, 0, 30, false},
      {"no last-use file, the top changed 2 days before a pass keeping 1 day", std::nullopt, 2, 1, false},
  };
  const std::string copy = "app-" + std::string(32, 'a');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path root = dir / "root";
    write_file(root / copy / "bin/app", "x", 0555);
    fs::permissions(root / copy / "bin", fs::perms(0555));
    struct timespec pass;
    clock_gettime(CLOCK_REALTIME, &pass);
    pass.tv_sec += static_cast<time_t>(row.pass_days_later) * kDay;
    if (row.used_days_before) {
      const fs::path used = root / ("." + copy + ".used");
      write_file(used, "", 0600);
      struct timespec times[2] = {pass, pass};
      times[0].tv_sec = times[1].tv_sec = pass.tv_sec - static_cast<time_t>(*row.used_days_before) * kDay;
      ASSERT_EQ(utimensat(AT_FDCWD, used.c_str(), times, 0), 0);
    }
    const Outcome outcome = run_in_child([&] {
      // A run's own name, which the set-aside name is made of.
      const std::string run = (dir / "onefile_1_000001_AAAAAAAAAAA").string();
      if (!str_copy_bounded(target_dir, run.c_str(), sizeof target_dir)) abort();
      const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
      printf("%s", prune_cache_root(fd, pass, row.keep_days, never_stop) ? "whole" : "cut short");
    });
    EXPECT_TRUE(outcome.returned()) << outcome.err;
    EXPECT_EQ(outcome.out, "whole");
    EXPECT_EQ(fs::exists(root / copy), row.kept);
    // A copy that went leaves nothing: not set aside, no last-use file.
    if (!row.kept) EXPECT_TRUE(fs::is_empty(root));
  }
}

}  // namespace
