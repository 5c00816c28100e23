// The cache root is used only when it is this user's own directory that
// nobody else may write into, below a directory others cannot swap it in;
// it is made, mode 0700, when missing; anything else is refused with its
// reason, and nothing is written into it.
#include "launcher/cache_root.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using torvel_test::TempDir;

constexpr uid_t kNobody = 65534;

// Sets a variable for the test's lifetime, or unsets it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CacheRoot, UsedOnlyWhenNobodyElseCanChangeIt) {
  struct Case {
    const char* what;
    // Prepares the scratch directory; returns XDG_CACHE_HOME (nullopt: unset).
    std::function<std::optional<std::string>(const fs::path&)> prepare;
    CacheRootProblem expected;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"made with its parents when missing",
       [](const fs::path& d) { return (d / "home/.cache").string(); }, CacheRootProblem::kNone},
      {"an existing private root", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0700));
         return (d / "c").string();
       },
       CacheRootProblem::kNone},
      {"a parent others may write into but sticky, like /tmp", [](const fs::path& d) {
         fs::create_directories(d / "c");
         fs::permissions(d / "c", fs::perms(01777));
         return (d / "c").string();
       },
       CacheRootProblem::kNone},
      {"group may write", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0770));
         return (d / "c").string();
       },
       CacheRootProblem::kOpenToOthers},
      {"others may write", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0703));
         return (d / "c").string();
       },
       CacheRootProblem::kOpenToOthers},
      {"a link to a private directory", [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         fs::permissions(d / "elsewhere", fs::perms(0700));
         fs::create_directories(d / "c");
         fs::create_directory_symlink(d / "elsewhere", d / "c/torvel-onefile");
         return (d / "c").string();
       },
       CacheRootProblem::kNotOwnDirectory},
      {"a file", [](const fs::path& d) {
         torvel_test::write_file(d / "c/torvel-onefile", "x");
         return (d / "c").string();
       },
       CacheRootProblem::kNotOwnDirectory},
      {"a parent others may write into", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0700));
         fs::permissions(d / "c", fs::perms(0777));
         return (d / "c").string();
       },
       CacheRootProblem::kParentOpenToOthers},
      {"another user's", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0700));
         EXPECT_EQ(chown((d / "c/torvel-onefile").c_str(), kNobody, kNobody), 0);
         return (d / "c").string();
       },
       CacheRootProblem::kNotOwnDirectory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    TempDir scratch;
    const std::optional<std::string> cache = c.prepare(scratch.path());
    ScopedVariable home("HOME", (scratch / "home").string());
    ScopedVariable xdg("XDG_CACHE_HOME", cache);
    const auto before = torvel_test::list_tree(scratch.path());
    CacheRootProblem problem;
    const int fd = open_cache_root(&problem);
    EXPECT_EQ(problem, c.expected) << describe_cache_root_problem(problem);
    if (c.expected == CacheRootProblem::kNone) {
      ASSERT_GE(fd, 0);
      struct stat made;
      ASSERT_EQ(fstat(fd, &made), 0);
      EXPECT_TRUE(S_ISDIR(made.st_mode));
      EXPECT_EQ(made.st_mode & 077, 0u);
      EXPECT_EQ(fs::path(cache_root_path), fs::path(*cache) / "torvel-onefile");
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(torvel_test::list_tree(scratch.path()), before) << "written into a root it refused";
    }
  }
}

TEST(CacheRoot, NoneWithoutAnAbsoluteHome) {
  ScopedVariable xdg("XDG_CACHE_HOME", std::nullopt);
  CacheRootProblem problem;
  {
    ScopedVariable home("HOME", "relative/home");
    EXPECT_EQ(open_cache_root(&problem), -1);
    EXPECT_EQ(problem, CacheRootProblem::kRelative);
  }
  {
    // A relative XDG_CACHE_HOME is ignored for HOME's own.
    ScopedVariable home("HOME", "");
    ScopedVariable relative("XDG_CACHE_HOME", "cache");
    EXPECT_EQ(open_cache_root(&problem), -1);
    EXPECT_EQ(problem, CacheRootProblem::kRelative);
  }
}

}  // namespace
