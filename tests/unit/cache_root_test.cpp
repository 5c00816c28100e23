// The cache root is used only when it is this user's own directory and the
// trust rule holds for it and every directory above it; it is made, mode
// 0700, when missing; anything else is refused with its reason, and nothing
// is written into it.
#include "launcher/cache_root.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lowlevel/group_members.h"
#include "lowlevel/id_maps.h"
#include "lowlevel/password_file.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using torvel_test::TempDir;

// Rows that hand a directory to this id run only as root, uid 0, so the new owner is sure to be
// somebody else.
constexpr uid_t kNobody = 65534;

// Sets a variable for the test's lifetime, or unsets it.
class ScopedVariable {
 public:
  // The old value is copied because a later setenv or unsetenv may invalidate the pointer getenv
  // returned. The name is kept as a bare pointer, so it must outlive the object; the callers pass
  // literals. A variable that was not set leaves old_ empty, and the destructor then unsets it.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Objects for one variable may nest: locals are destroyed in reverse order, so the inner one
  // puts back what the outer one set, then the outer one what was there first.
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

// Password and group files in which this user's own group, named for it,
// has another member, or none, and id maps of the initial namespace
// wherever the test runs; the launcher reads them instead of the system's.
void accounts(const fs::path& d, bool shared_group) {
  // Static because the launcher's path variables keep plain pointers into these strings after the
  // return. Another call reassigns the strings and then points the four variables at them anew.
  static std::string passwd, group, id_map;
  passwd = (d / "passwd").string();
  group = (d / "group").string();
  id_map = (d / "id_map").string();
  // Id 0 inside is id 0 outside, for 4294967295 ids, so each id in the range maps to itself. The
  // same file serves for uids and gids.
  torvel_test::write_file(id_map, "0 0 4294967295\n");
  const std::string gid = std::to_string(getegid());
  torvel_test::write_file(passwd, "me:x:" + std::to_string(geteuid()) + ":" + gid + "::/home/me:/bin/sh\n" +
                                      "other:x:48151:48151::/home/other:/bin/sh\n");
  torvel_test::write_file(group, "me:x:" + gid + ":" + (shared_group ? "other" : "me") + "\n");
  password_file_path = passwd.c_str();
  group_file_path = group.c_str();
  uid_map_path = id_map.c_str();
  gid_map_path = id_map.c_str();
}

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
         // create_directories makes directories with a mode cut by the umask, so the mode the row
         // is about is set outright.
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
      {"its group may write, a group of this user's alone", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0770));
         accounts(d, false);
         return (d / "c").string();
       },
       CacheRootProblem::kNone},
      {"its group may write, a group with another member", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0770));
         accounts(d, true);
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted},
      {"others may write", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         // The group bits are clear, so only the write bit of others can decide: 0703 & 002 is 2.
         fs::permissions(d / "c/torvel-onefile", fs::perms(0703));
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted},
      {"a link to a private directory", [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         fs::permissions(d / "elsewhere", fs::perms(0700));
         fs::create_directories(d / "c");
         // The target is private and this user's own, which leaves the link itself as the ground
         // for refusal.
         fs::create_directory_symlink(d / "elsewhere", d / "c/torvel-onefile");
         return (d / "c").string();
       },
       CacheRootProblem::kNotOwnDirectory},
      {"a file", [](const fs::path& d) {
         torvel_test::write_file(d / "c/torvel-onefile", "x");
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted},
      {"a parent others may write into", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0700));
         // The root itself is 0700, but without the sticky bit whoever may write into c can rename
         // the root away and put another in its place.
         fs::permissions(d / "c", fs::perms(0777));
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted},
      {"a grandparent others may write into", [](const fs::path& d) {
         fs::create_directories(d / "g/c/torvel-onefile");
         fs::permissions(d / "g/c/torvel-onefile", fs::perms(0700));
         fs::permissions(d / "g", fs::perms(0777));
         return (d / "g/c").string();
       },
       CacheRootProblem::kUntrusted},
      {"a parent its group may write into, a group with another member", [](const fs::path& d) {
         fs::create_directories(d / "c");
         fs::permissions(d / "c", fs::perms(0770));
         accounts(d, true);
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted},
      {"a sticky parent of another user's", [](const fs::path& d) {
         fs::create_directories(d / "c");
         // The mode is that of the accepted sticky row; only the owner differs. A sticky
         // directory's owner may still rename or remove the entries in it.
         fs::permissions(d / "c", fs::perms(01777));
         EXPECT_EQ(chown((d / "c").c_str(), kNobody, kNobody), 0);
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted, true},
      {"a link on the way to a directory others may write into", [](const fs::path& d) {
         fs::create_directories(d / "open");
         fs::permissions(d / "open", fs::perms(0777));
         // The open mode is on the link's target, so the check has to judge the directory the path
         // leads to.
         fs::create_directory_symlink(d / "open", d / "c");
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted},
      {"another user's", [](const fs::path& d) {
         fs::create_directories(d / "c/torvel-onefile");
         fs::permissions(d / "c/torvel-onefile", fs::perms(0700));
         EXPECT_EQ(chown((d / "c/torvel-onefile").c_str(), kNobody, kNobody), 0);
         return (d / "c").string();
       },
       CacheRootProblem::kUntrusted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Skipped before prepare runs, since chown to another user fails without root.
    if (c.needs_root && geteuid() != 0) continue;
    TempDir scratch;
    const std::optional<std::string> cache = c.prepare(scratch.path());
    ScopedVariable home("HOME", (scratch / "home").string());
    ScopedVariable xdg("XDG_CACHE_HOME", cache);
    // Taken after prepare, so the row's own set-up is in the listing and a later difference comes
    // from open_cache_root.
    const auto before = torvel_test::list_tree(scratch.path());
    CacheRootProblem problem;
    const int fd = open_cache_root(&problem);
    // Put back before the first fatal assertion: a failing ASSERT leaves the test at once, and
    // later tests would then read account files in a scratch directory that is gone. Rows that do
    // not call accounts rely on this too, to see the system's files.
    password_file_path = "/etc/passwd";
    group_file_path = "/etc/group";
    uid_map_path = "/proc/self/uid_map";
    gid_map_path = "/proc/self/gid_map";
    EXPECT_EQ(problem, c.expected) << cache_root_verdict.directory << " "
                                   << describe_trust_problem(cache_root_verdict.problem);
    if (c.expected == CacheRootProblem::kNone) {
      ASSERT_GE(fd, 0);
      struct stat made;
      ASSERT_EQ(fstat(fd, &made), 0);
      EXPECT_TRUE(S_ISDIR(made.st_mode));
      // Only the bits of others must be clear, because an accepted root may be 0770, and 0770 &
      // 007 is 0.
      EXPECT_EQ(made.st_mode & 007, 0u);
      // The value is dereferenced here, so a row that expects kNone must return a path, not
      // nullopt.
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
