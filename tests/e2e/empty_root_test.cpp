// A launcher needs nothing but the kernel: it runs in a root that holds
// only itself, /proc and an empty /tmp. In such a root that also holds a
// password file, the home directory, and the cache below it, come from
// that file when HOME is unset. An empty TMPDIR is /tmp there too, and a
// root without /tmp gets one as the system makes it, for every user.
// torvel-pack needs nothing either: copied alone into such a root with a
// tree, it packs the tree there.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"
#include "tests/support/machine_root.h"

using namespace torvel_test;

namespace {

// How a program is run inside the root.
struct Inside {
  const char* program = "/app";
  Environment environment{};     // the whole environment
  std::function<void()> then{};  // in the child, inside the root: a lower uid, a umask
};

class EmptyRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized_build()) GTEST_SKIP() << "the sanitizer build links launchers dynamically";
    if (const std::string why = why_roots_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  }

  // The static program packed as bin/app.
  fs::path pack(const std::vector<std::string>& options = {}) {
    const fs::path tree = sandbox_ / "tree";
    fs::create_directories(tree / "bin");
    fs::copy_file(TORVEL_STATIC_APP_PATH, tree / "bin/app");
    return pack_tree(tree, "bin/app", sandbox_ / "app", options);
  }

  // A root holding an empty /proc to mount on, an empty /tmp unless
  // without_tmp and, unless it is empty, the launcher as /app.
  fs::path make_root(const fs::path& launcher, bool without_tmp = false) {
    RootContents contents{.with_tmp = !without_tmp};
    if (!launcher.empty()) contents.files.push_back({"/app", launcher});
    return torvel_test::make_root(sandbox_ / "root", contents);
  }

  // A program run inside root, /proc mounted, with nothing of this
  // process's environment.
  Outcome run_inside(const fs::path& root, std::vector<std::string> arguments, const Inside& inside = {}) {
    return run_in_root(root, inside.program,
                       {.arguments = std::move(arguments), .environment = inside.environment, .in_child = inside.then});
  }

  Sandbox sandbox_;
};

TEST_F(EmptyRootTest, TheLauncherRunsInARootThatHoldsNothingElse) {
  const fs::path root = make_root(pack());
  const Outcome outcome = run_inside(root, {"one", "two words"});
  EXPECT_EQ(outcome.exit_code(), 2) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(std::regex_match(outcome.out, std::regex("exe /tmp/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}/bin/app\n"
                                                       "arg one\narg two words\n")))
      << outcome.out;
  EXPECT_EQ(listing(root), (std::vector<std::string>{"app", "proc/", "tmp/"}));
}

TEST_F(EmptyRootTest, WithoutHomeTheHomeAndTheCacheComeFromThePasswordFile) {
  const fs::path root = make_root(pack({"--cache"}));
  write_file(root / "etc/passwd", "daemon:x:1:1::/usr/sbin:/bin/false\nroot:x:0:0:root:/home/boss:/bin/sh\n", 0644);
  fs::create_directories(root / "home/boss");
  fs::permissions(root / "home/boss", fs::perms(0700));
  const Outcome outcome = run_inside(root, {"cached"});
  EXPECT_EQ(outcome.exit_code(), 1) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(std::regex_match(outcome.out,
                               std::regex("exe /home/boss/\\.cache/torvel-onefile/app-[0-9a-f]{32}/bin/app\n"
                                          "arg cached\n")))
      << outcome.out;
  EXPECT_EQ(listing(root / "tmp"), std::vector<std::string>{});
}

const char kRunDirectory[] = "/tmp/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}";

// An empty TMPDIR names no directory: the run goes below /tmp, as the C
// library's temporary files do, never into "/".
TEST_F(EmptyRootTest, AnEmptyTmpdirMeansTmp) {
  const fs::path root = make_root(pack());
  const Outcome outcome = run_inside(root, {"empty"}, {.environment = {{"TMPDIR", ""}}});
  EXPECT_EQ(outcome.exit_code(), 1) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(std::regex_match(outcome.out, std::regex(std::string("exe ") + kRunDirectory + "/bin/app\narg empty\n")))
      << outcome.out;
  EXPECT_EQ(listing(root), (std::vector<std::string>{"app", "proc/", "tmp/"}));
}

// Without /tmp, the run that makes it makes it for everyone: mode 1777,
// root's, whatever root's umask, so that another user's run works there
// later. A user who cannot make it, and finds no other place, is told so,
// with each place and the reason.
TEST_F(EmptyRootTest, AMissingTmpIsMadeAsTheSystemMakesIt) {
  const fs::path root = make_root(pack(), true);
  const auto as_nobody = [] { become(kNobody, kNogroup); };

  const Outcome refused = run_inside(root, {"first"}, {.then = as_nobody});
  EXPECT_EQ(refused.exit_code(), 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error, couldn't find a place to unpack into that lets the program run: '/tmp' cannot be made "
            "(Permission denied); '{CACHE_DIR}/torvel-onefile/run' names no directory here; '{RUNTIME_DIR}' names "
            "no directory here; '/var/tmp' is not usable: '/var' does not exist; '/dev/shm' is not usable: '/dev' "
            "does not exist.\n");
  EXPECT_FALSE(fs::exists(root / "tmp"));

  const Outcome made = run_inside(root, {"as", "root"}, {.then = [] { umask(077); }});
  EXPECT_EQ(made.exit_code(), 2) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_TRUE(std::regex_match(made.out, std::regex(std::string("exe ") + kRunDirectory + "/bin/app\narg as\narg root\n")))
      << made.out;
  struct stat tmp;
  ASSERT_EQ(lstat((root / "tmp").c_str(), &tmp), 0);
  EXPECT_TRUE(S_ISDIR(tmp.st_mode));
  EXPECT_EQ(tmp.st_mode & 07777, 01777u);
  EXPECT_EQ(tmp.st_uid, 0u);

  const Outcome later = run_inside(root, {"nobody"}, {.then = as_nobody});
  EXPECT_EQ(later.exit_code(), 1) << later.err;
  EXPECT_EQ(later.err, "");
  EXPECT_TRUE(std::regex_match(later.out, std::regex(std::string("exe ") + kRunDirectory + "/bin/app\narg nobody\n")))
      << later.out;
  EXPECT_EQ(listing(root), (std::vector<std::string>{"app", "proc/", "tmp/"}));
}

// An application linked dynamically carries what it needs: its library, the
// C library and the program loader, which is the main program, given the
// library directory and the program by a command packed with it. No shell,
// no wrapper. The program sees the path it was given as argv[0] (unless the
// loader's own --argv0 says otherwise), and /proc/self/exe names the loader.
TEST_F(EmptyRootTest, AProgramThatCarriesItsLibrariesAndLoaderRunsThere) {
  const fs::path tree = sandbox_ / "tree";
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib");
  fs::copy_file(TORVEL_DYNAMIC_APP_PATH, tree / "bin/greet");
  fs::copy_file(TORVEL_CARRIED_LIBRARY_PATH, tree / "lib/libcarried.so");
  fs::copy_file(fs::canonical("/lib64/ld-linux-x86-64.so.2"), tree / "lib/ld-linux-x86-64.so.2");
  fs::copy_file(fs::canonical("/lib/x86_64-linux-gnu/libc.so.6"), tree / "lib/libc.so.6");
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "argv[0] given to the loader" : "argv[0] as the loader gives it");
    std::vector<std::string> command = {"--arg", "--library-path", "--arg", "{DIR}/lib"};
    if (named) command.insert(command.end(), {"--arg", "--argv0", "--arg", "greet"});
    command.insert(command.end(), {"--arg", "{DIR}/bin/greet"});
    fs::remove(sandbox_ / "app");
    const fs::path launcher = pack_tree(tree, "lib/ld-linux-x86-64.so.2", sandbox_ / "app", command);
    fs::remove_all(sandbox_ / "root");
    const fs::path root = make_root(launcher);
    const Outcome outcome = run_inside(root, {"one", "two words"});
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::string run = "/tmp/onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}";
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex("argv0 " + (named ? std::string("greet") : run + "/bin/greet") +
                                                         "\nexe " + run + "/lib/ld-linux-x86-64\\.so\\.2\n"
                                                         "hello from the carried library\narg one\narg two words\n")))
        << outcome.out;
    EXPECT_EQ(listing(root), (std::vector<std::string>{"app", "proc/", "tmp/"}));
  }
}

TEST_F(EmptyRootTest, TorvelPackPacksInARootThatHoldsNothingElseAndTheResultRunsThere) {
  const fs::path root = make_root({});
  fs::copy_file(torvel_pack_program(), root / "torvel-pack");
  fs::create_directories(root / "tree/bin");
  fs::copy_file(TORVEL_STATIC_APP_PATH, root / "tree/bin/app");
  const Outcome packed =
      run_inside(root, {"build", "/tree", "--main", "bin/app", "-o", "/app", "--quiet"}, {.program = "/torvel-pack"});
  EXPECT_EQ(packed.exit_code(), 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  const Outcome ran = run_inside(root, {"packed", "here"});
  EXPECT_EQ(ran.exit_code(), 2) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(std::regex_search(ran.out, std::regex("\narg packed\narg here\n$"))) << ran.out;
}

}  // namespace
