// The launcher on kernels and file systems older than the calls it would
// rather make, each such call made to fail as there (strace injects the
// error; only the launcher is traced): the run falls back and succeeds.
//   MADV_POPULATE_READ (5.14): EINVAL before; the block is read ahead with
//     MADV_WILLNEED instead, and POPULATE_READ is not tried again.
//   renameat2 with RENAME_NOREPLACE (3.15; some file systems still say
//     EINVAL): a plain rename publishes the cached copy.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

int count_of(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

RunOptions traced(const fs::path& trace, const std::string& calls, const std::string& inject,
                  const fs::path& tmpdir) {
  RunOptions options;
  options.tmpdir = tmpdir;
  options.wrapper = strace_injecting(trace, calls, inject);
  options.environment.insert(without_leak_check());
  return options;
}

TEST(OldKernel, WithoutPopulateReadTheBlockIsReadAheadInstead) {
  if (sanitized_build()) GTEST_SKIP() << "the sanitizers' run time makes madvise calls of its own";
  Sandbox sandbox;
  // Incompressible, so that the block spans two of the stretches the
  // launcher pages in at a time (32 MiB).
  const fs::path tree = sandbox / "tree";
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib");
  fs::copy_file(TORVEL_TEST_APP_PATH, tree / "bin/app");
  {
    std::mt19937_64 random(7);
    std::ofstream out(tree / "lib/noise", std::ios::binary);
    for (size_t i = 0; i < (40u << 20) / 8; ++i) {
      const uint64_t word = random();
      out.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  const fs::path launcher = pack_tree(tree, "bin/app", sandbox / "app", {"--level", "1"});
  const fs::path trace = sandbox / "trace";
  RunOptions options = traced(trace, "madvise", "madvise:error=EINVAL", sandbox.tmpdir());
  options.arguments = {"exit", "0"};
  const Outcome outcome = run_program(launcher, options);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::string text = read_file(trace);
  EXPECT_EQ(count_of(text, "MADV_POPULATE_READ) = -1 EINVAL"), 1) << text;
  EXPECT_EQ(count_of(text, "MADV_WILLNEED)"), 2) << text;
  EXPECT_EQ(sandbox.leftovers(), std::vector<std::string>{});
}

TEST(OldKernel, WithoutRenameNoReplaceTheCopyIsPublishedByAPlainRename) {
  for (const char* error : {"EINVAL", "ENOSYS"}) {
    SCOPED_TRACE(error);
    Sandbox sandbox;
    const fs::path launcher = packed_test_app({}, {"--cache"});
    const fs::path trace = sandbox / "trace";
    RunOptions options = traced(trace, "renameat2,renameat,rename", std::string("renameat2:error=") + error,
                                sandbox.tmpdir());
    options.environment["XDG_CACHE_HOME"] = (sandbox / "cache").string();
    options.arguments = {"print"};
    const Outcome first = run_program(launcher, options);
    EXPECT_EQ(first.exit_code(), 0) << first.err;
    EXPECT_EQ(first.err, "");
    const std::string text = read_file(trace);
    EXPECT_EQ(count_of(text, std::string("RENAME_NOREPLACE) = -1 ") + error), 1) << text;
    EXPECT_EQ(count_of(text, "renameat(") + count_of(text, "rename("), 1) << text;
    // Published: the next run starts from it without unpacking.
    const fs::path copy = program_directory(first.out);
    EXPECT_EQ(copy.parent_path(), sandbox / "cache/torvel-onefile");
    options.wrapper.clear();
    const Outcome second = run_program(launcher, options);
    EXPECT_EQ(second.exit_code(), 0) << second.err;
    EXPECT_EQ(program_directory(second.out), copy.string());
    EXPECT_EQ(cache_root_entries(sandbox / "cache/torvel-onefile"), std::vector<std::string>{copy.filename()});
    EXPECT_EQ(sandbox.leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
