// The aarch64 launcher, packed on this x86-64 machine, run under the
// user-mode emulator: what the native suites show of a launcher holds
// there too, for the test program built for aarch64 (arguments and
// status, a signal passed on, a cached copy used again, a damaged block
// refused, times kept), in a root that holds nothing but the launcher,
// and for an aarch64 application packed --self-contained against the
// cross libraries. Tests that watch the launcher's system calls stay
// native: the emulator makes calls of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"
#include "tests/support/elf_file.h"
#include "tests/support/emulated_machine.h"
#include "tests/support/machine_root.h"

using namespace torvel_test;

namespace {

constexpr char kDecodeFailure[] = "Error, couldn't decode attached data.\n";
constexpr char kCrossLibraries[] = "/usr/aarch64-linux-gnu";

class EmulatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized_build()) GTEST_SKIP() << "the sanitizer build links launchers dynamically";
    if (const std::string why = why_no_emulator(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(sandbox_ / "cache");
  }

  // The aarch64 test program packed as bin/app of sandbox/tree, beside
  // whatever the test put there, into sandbox/app; torvel-pack picks the
  // aarch64 launcher from the program.
  fs::path pack(const std::vector<std::string>& options = {}) {
    const fs::path tree = sandbox_ / "tree";
    fs::create_directories(tree / "bin");
    fs::copy_file(TORVEL_AARCH64_TEST_APP_PATH, tree / "bin/app", fs::copy_options::overwrite_existing);
    const fs::path launcher = pack_tree(tree, "bin/app", sandbox_ / "app", options);
    EXPECT_EQ(read_elf_file(launcher).header().e_machine, EM_AARCH64);
    return launcher;
  }

  RunOptions options(std::vector<std::string> arguments) const {
    return {.arguments = std::move(arguments),
            .environment = {{"XDG_CACHE_HOME", (sandbox_ / "cache").string()}},
            .tmpdir = sandbox_.tmpdir()};
  }

  Sandbox sandbox_;
};

TEST_F(EmulatedTest, PassesArgumentsAndEndsAsTheProgramEnds) {
  struct Row {
    const char* label;
    std::vector<std::string> arguments;
    int exit_code;  // -1: killed by the signal
    int signal_number;
  };
  const Row rows[] = {
      {"arguments", {"print", "one", "two words", ""}, 0, 0},
      {"an exit status", {"exit", "42"}, 42, 0},
      {"a signal", {"raise", std::to_string(SIGUSR2)}, -1, SIGUSR2},
  };
  const fs::path launcher = pack();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Outcome outcome = run_emulated(launcher, options(row.arguments));
    EXPECT_EQ(outcome.exit_code(), row.exit_code) << outcome.err;
    EXPECT_EQ(outcome.signal(), row.signal_number);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
  }
  const Outcome printed = run_emulated(launcher, options({"print", "one", "two words", ""}));
  EXPECT_TRUE(std::regex_search(printed.out, std::regex("^argv\\[0\\]=[^\n]*\nargv\\[1\\]=print\nargv\\[2\\]=one\n"
                                                        "argv\\[3\\]=two words\nargv\\[4\\]=\n")))
      << printed.out;
  EXPECT_TRUE(std::regex_search(
      printed.out, std::regex("\nexe=" + sandbox_.tmpdir().string() + "/" + run_name_pattern() + "/bin/app\n$")))
      << printed.out;
}

// The emulator takes every signal the kernel delivers and hands it to
// the launcher's own handling, which passes it on as it does natively.
TEST_F(EmulatedTest, PassesOnASignal) {
  struct Row {
    int signal_number;
    std::vector<std::string> arguments;
    int exit_code;  // -1: killed by the signal
  };
  const Row rows[] = {
      {SIGUSR1, {"exit-on-usr1", "{READY}", "9"}, 9},
      {SIGTERM, {"hold", "{READY}"}, -1},
  };
  const fs::path launcher = pack({"--signals", "forward"});
  for (const Row& row : rows) {
    SCOPED_TRACE(strsignal(row.signal_number));
    RunOptions run_options = options(row.arguments);
    run_options.on_ready = [&](pid_t pid) { kill(pid, row.signal_number); };
    const Outcome outcome = run_emulated(launcher, run_options);
    EXPECT_EQ(outcome.exit_code(), row.exit_code) << outcome.err;
    if (row.exit_code < 0) EXPECT_EQ(outcome.signal(), row.signal_number);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
  }
}

// The first run makes the copy; the second starts the same files, not a
// copy made again; the packed modification time is the copy's.
TEST_F(EmulatedTest, ACachedCopyKeepsTimesAndServesTheNextRun) {
  const fs::path tree_file = sandbox_ / "tree/data/stamp";
  write_file(tree_file, "stamped\n");
  const struct timespec packed_time = {1234567890, 123456789};
  const struct timespec times[2] = {packed_time, packed_time};
  ASSERT_EQ(utimensat(AT_FDCWD, tree_file.c_str(), times, 0), 0);
  const fs::path launcher = pack({"--cache"});

  const Outcome first = run_emulated(launcher, options({"print"}));
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  const fs::path copy = program_directory(first.out);
  ASSERT_TRUE(std::regex_match(copy.string(), std::regex((sandbox_ / "cache/torvel-onefile/app-").string() +
                                                         "[0-9a-f]{32}")))
      << first.out;
  struct stat made;
  ASSERT_EQ(stat((copy / "bin/app").c_str(), &made), 0);
  struct stat stamp;
  ASSERT_EQ(stat((copy / "data/stamp").c_str(), &stamp), 0);
  EXPECT_EQ(stamp.st_mtim.tv_sec, packed_time.tv_sec);
  EXPECT_EQ(stamp.st_mtim.tv_nsec, packed_time.tv_nsec);

  const Outcome second = run_emulated(launcher, options({"print"}));
  EXPECT_EQ(second.exit_code(), 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(program_directory(second.out), copy.string());
  struct stat used;
  ASSERT_EQ(stat((copy / "bin/app").c_str(), &used), 0);
  EXPECT_EQ(used.st_ino, made.st_ino) << "the copy was made again";
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

// A byte flipped in the middle of the compressed block: the launcher
// says so in the same words as natively and starts nothing.
TEST_F(EmulatedTest, RefusesADamagedBlock) {
  const std::string sound = read_file(pack());
  const size_t frame_at = sound.find(std::string("QJZ") + "\x28\xb5\x2f\xfd");
  ASSERT_NE(frame_at, std::string::npos);
  std::string damaged = sound;
  const size_t middle = frame_at + (sound.size() - frame_at) / 2;
  damaged[middle] = static_cast<char>(damaged[middle] ^ 0x40);
  const fs::path launcher = sandbox_ / "damaged";
  write_file(launcher, damaged, 0755);
  const Outcome outcome = run_emulated(launcher, options({"exit", "0"}));
  EXPECT_EQ(outcome.exit_code(), 2) << outcome.err;
  EXPECT_EQ(outcome.out, kDecodeFailure);  // the launcher's messages go to standard output
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
}

TEST_F(EmulatedTest, RunsInARootThatHoldsOnlyTheLauncher) {
  RootContents contents;
  contents.files.push_back({"/app", pack()});
  const fs::path root = make_root(sandbox_ / "root", contents);
  const Outcome outcome = run_emulated_in_root(root, "/app", {.arguments = {"print", "in", "the root"}});
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(std::regex_match(outcome.out, std::regex("argv\\[0\\]=[^\n]*\nargv\\[1\\]=print\nargv\\[2\\]=in\n"
                                                       "argv\\[3\\]=the root\n(env TORVEL_[^\n]*\n)*cwd=/\nexe=/tmp/" +
                                                       run_name_pattern() + "/bin/app\n")))
      << outcome.out;
  EXPECT_EQ(listing(root), (std::vector<std::string>{"app", "proc/", "tmp/"}));
}

// An aarch64 C++ program with a library of its own, linked against the
// cross libraries, packed here --self-contained with them as the machine
// it was built for: in a root that holds nothing but the launcher it runs,
// loads its library and the C++ library, and starts itself again through
// /proc/self/exe; per run, and cached (the copy made, then used).
class EmulatedSelfContainedTest : public EmulatedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EmulatedSelfContainedTest, RunsInARootThatHoldsOnlyTheLauncher) {
  const bool cached = GetParam();
  if (!fs::is_directory(kCrossLibraries)) GTEST_SKIP() << kCrossLibraries << " is missing: libc6-dev-arm64-cross";
  std::vector<std::string> pack_options = {"--self-contained", "--sysroot", kCrossLibraries};
  if (cached) pack_options.push_back("--cache");
  RootContents contents;
  contents.files.push_back(
      {"/app", pack_tree(TORVEL_AARCH64_CXX_TREE_PATH, "bin/app", sandbox_ / "app", pack_options)});
  const fs::path root = make_root(sandbox_ / "root", contents);
  fs::create_directory(root / "root");
  const std::string directory =
      cached ? "/root/\\.cache/torvel-onefile/app-[0-9a-f]{32}" : "/tmp/" + run_name_pattern();
  const std::regex expected("run 1 exe (" + directory + ")/bin/app\n"
                            "run 1 hello, machine \\(caught: thrown in libgreet\\)\n"
                            "run 2 exe \\1/bin/app\n"
                            "run 2 hello, machine \\(caught: thrown in libgreet\\)\n");
  for (int run = 1; run <= (cached ? 2 : 1); ++run) {
    SCOPED_TRACE(run == 1 ? "the first run" : "a run from the cached copy");
    const Outcome outcome = run_emulated_in_root(root, "/app", {.environment = {{"HOME", "/root"}}});
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(std::regex_match(outcome.out, expected)) << outcome.out;
    EXPECT_EQ(listing(root / "tmp"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, EmulatedSelfContainedTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "PerRun"; });

}  // namespace
