// The one removal of a tree, as the launcher's cleanup, its reclaim of
// leftovers and torvel-pack's output directories use it: everything below
// goes, a link is removed and never followed, an entry that cannot go is
// left while the rest still goes, and the result says whether the tree is
// gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lowlevel/remove_tree.h"
#include "tests/support/files.h"

namespace {

using torvel_test::TempDir;
namespace fs = std::filesystem;

bool never_stop() { return false; }
bool stop_at_once() { return true; }

TEST(RemoveTree, RemovesWhatItCanAndSaysWhetherTheTreeIsGone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tree, const fs::path& outside)> make;
    bool gone;
  };
  const Case cases[] = {
      {"an empty directory", [](const fs::path&, const fs::path&) {}, true},
      {"files and nested directories",
       [](const fs::path& tree, const fs::path&) {
         torvel_test::write_file(tree / "a/b/c/file", "x");
         torvel_test::write_file(tree / "a/other", "y");
         torvel_test::write_file(tree / "top", "z");
       },
       true},
      // More names than one listing buffer holds, removed while listed.
      {"thousands of names",
       [](const fs::path& tree, const fs::path&) {
         for (int i = 0; i < 3000; ++i) torvel_test::write_file(tree / ("many/file-with-a-longish-name-" + std::to_string(i)), "");
       },
       true},
      {"links to a directory and a file outside",
       [](const fs::path& tree, const fs::path& outside) {
         torvel_test::make_symlink(outside.string(), tree / "to-directory");
         torvel_test::make_symlink((outside / "kept").string(), tree / "sub/to-file");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const fs::path tree = scratch / "tree";
    const fs::path outside = scratch / "outside";
    fs::create_directories(tree);
    torvel_test::write_file(outside / "kept", "keep");
    c.make(tree, outside);
    EXPECT_EQ(remove_tree(tree.c_str()), c.gone ? 0 : -1);
    EXPECT_EQ(fs::exists(fs::symlink_status(tree)), !c.gone);
    EXPECT_EQ(torvel_test::read_file(outside / "kept"), "keep");
  }
}

// A directory this user may not write to keeps its entries (without root,
// which passes every permission check); everything else still goes.
TEST(RemoveTree, AnEntryThatCannotGoLeavesTheTreeButNotTheRest) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes from a directory it may not write to";
  TempDir scratch;
  const fs::path tree = scratch / "tree";
  torvel_test::write_file(tree / "locked/file", "x");
  torvel_test::write_file(tree / "a/file", "x");
  torvel_test::write_file(tree / "z/file", "x");
  ASSERT_EQ(chmod((tree / "locked").c_str(), 0500), 0);
  EXPECT_EQ(remove_tree(tree.c_str()), -1);
  EXPECT_TRUE(fs::exists(tree / "locked/file"));
  EXPECT_FALSE(fs::exists(tree / "a"));
  EXPECT_FALSE(fs::exists(tree / "z"));
  ASSERT_EQ(chmod((tree / "locked").c_str(), 0700), 0);
}

TEST(RemoveTree, ReclaimMakesOwnDirectoriesUsableAndStopsWhenAsked) {
  struct Case {
    const char* what;
    bool (*stop_early)();
    bool gone;
  };
  const Case cases[] = {
      {"never stopped", never_stop, true},
      {"stopped at once", stop_at_once, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    torvel_test::write_file(scratch / "run/closed/file", "x");
    ASSERT_EQ(chmod((scratch / "run/closed").c_str(), 0), 0);
    const int parent = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    EXPECT_EQ(reclaim_tree_at(parent, "run", c.stop_early), c.gone ? 0 : -1);
    close(parent);
    EXPECT_EQ(fs::exists(scratch / "run"), !c.gone);
    if (!c.gone) chmod((scratch / "run/closed").c_str(), 0700);
  }
}

}  // namespace
