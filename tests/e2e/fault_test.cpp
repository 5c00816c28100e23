// Faults of the machine a launcher runs on: a full disk, a file-size limit,
// a temporary directory that is missing, a file, read-only, noexec or far
// too long, a removal that runs out of stack, descriptors or rights, fork
// and exec failing (a busy program retried), no /dev/urandom, no /proc.
// Each case checks the exact message, the status, and what is left below
// TMPDIR: a run that fails before its program starts leaves nothing but the
// parents it made; one killed leaves its directory and lock file for a
// later run to reclaim.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <regex>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

using Paths = std::vector<std::string>;

constexpr char kExpandFailure[] = "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'.\n";
constexpr char kUnpackFailure[] = "Error, couldn't unpack file to target path.: ";
constexpr char kExecFailure[] = "Error, couldn't launch child (exec): ";
constexpr size_t kBigFileSize = 4u << 20;

std::string regex_escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A pattern for a run directory below tmpdir, quoted as messages quote it.
std::string quoted_run_directory(const fs::path& tmpdir) {
  return "'" + regex_escaped(tmpdir.string()) + "/" + run_name_pattern() + "'";
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

class FaultTest : public ::testing::Test {
 protected:
  Outcome run(const fs::path& launcher, std::vector<std::string> arguments, RunOptions options = {}) {
    options.arguments = std::move(arguments);
    if (options.tmpdir.empty()) options.tmpdir = sandbox_.tmpdir();
    auto in_child = options.in_child;
    options.in_child = [in_child] {
      umask(022);
      set_limit(RLIMIT_CORE, 0);
      if (in_child) in_child();
    };
    return run_program(launcher, options);
  }

  // A launcher around a hand-made block, in this test's sandbox.
  fs::path linked(const std::string& name, const EntryStream& stream) {
    return link_block(block_of(stream), sandbox_.path() / name);
  }

  // How often the launcher's child tried to exec "prog", the first entry.
  int exec_attempts(const fs::path& launcher) {
    fs::path trace = sandbox_.path() / "trace";
    run(launcher, {}, {.wrapper = {"strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.string()}});
    std::string text = read_file(trace);
    int attempts = 0;
    for (size_t at = text.find("/prog\""); at != std::string::npos; at = text.find("/prog\"", at + 1)) ++attempts;
    return attempts;
  }

  static fs::path big_launcher() { return packed_test_app({{"data/big", std::string(kBigFileSize, 'z')}}); }
  // Room for the program and some, not for data/big.
  static size_t room_for_program() { return round_up(fs::file_size(test_app_path()) + (64u << 10), 4096); }

  Sandbox sandbox_;
};

// ----------------------------------------------------------- full disk

// A small temporary file system, partly filled by an ended run's leftover
// or not. A run that finds no room removes its partial tree, sweeps the
// leftovers of ended runs and, when that freed something, unpacks again;
// one that cannot fit even then names the directory it could not fill and
// leaves nothing, so it never locks later runs out.
TEST_F(FaultTest, FullTemporaryFileSystem) {
  if (!running_as_root()) GTEST_SKIP() << "a small tmpfs in a private mount namespace needs root";
  fs::path launcher = big_launcher();
  const size_t tree = round_up(fs::file_size(test_app_path()) + kBigFileSize + (256u << 10), 4096);
  struct Case {
    const char* name;
    size_t size;      // of the tmpfs
    bool leftover;    // an ended run's tree fills two thirds of it
    bool fits;        // once the leftover is gone
  };
  const Case cases[] = {
      {"room once the leftover is gone", tree * 3 / 2, true, true},
      {"no room even then", room_for_program(), true, false},
      {"no leftover to sweep", room_for_program(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tmpdir = sandbox_.tmpdir();
    MountNamespace space([&] {
      mount_tmpfs(tmpdir, "size=" + std::to_string(c.size));
      if (!c.leftover) return;
      const fs::path ended = tmpdir / "onefile_99_123456_abcdefghijk";
      fs::create_directory(ended);
      write_file(ended / "lib", std::string(c.size * 2 / 3, 'l'));
      write_file(tmpdir / "onefile_99_123456_abcdefghijk.lock", "");
      fs::last_write_time(tmpdir / "onefile_99_123456_abcdefghijk.lock",
                          fs::file_time_type::clock::now() - std::chrono::minutes(5));
    });
    ASSERT_EQ(space.error(), "");
    Outcome outcome = run(launcher, {"exit", "0"}, {.in_child = [&] { space.enter(); }});
    if (c.fits) {
      EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.exit_code(), 2);
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(std::regex_match(outcome.err,
                                   std::regex(regex_escaped(std::string(kUnpackFailure) + "No space left on device\n") +
                                              "Error, couldn't fill " + quoted_run_directory(tmpdir) +
                                              ": No space left on device, even after removing what ended runs left "
                                              "behind\\.\n")))
          << outcome.err;
    }
    EXPECT_EQ(listing(space.inside(tmpdir)), Paths{}) << "nothing is left, the ended run's tree included";
    EXPECT_EQ(listing(tmpdir), Paths{}) << "written outside the namespace's tmpfs";
  }
}

TEST_F(FaultTest, FileSizeLimitWithSigxfszIgnored) {
  fs::path launcher = big_launcher();
  size_t limit = room_for_program();
  Outcome outcome = run(launcher, {"exit", "0"}, {.in_child = [&] {
                          set_limit(RLIMIT_FSIZE, limit);
                          signal(SIGXFSZ, SIG_IGN);
                        }});
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, std::string(kUnpackFailure) + "File too large\n");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{}) << "a failed run removes what it wrote";
}

TEST_F(FaultTest, FileSizeLimitWithSigxfszAtItsDefaultEndsTheLauncherBySignal) {
  // Not a failure the launcher can report: SIGXFSZ ends it where it stands.
  Outcome outcome = run(big_launcher(), {"exit", "0"},
                        {.in_child = [&] { set_limit(RLIMIT_FSIZE, room_for_program()); }});
  EXPECT_EQ(outcome.signal(), SIGXFSZ);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listing(sandbox_.tmpdir()),
            (Paths{"RUN.lock", "RUN/", "RUN/bin/", "RUN/bin/app", "RUN/data/", "RUN/data/big"}));
}

// ------------------------------------------------------------- TMPDIR

TEST_F(FaultTest, MissingTmpdirIsCreatedAndItsParentsStay) {
  fs::path tmpdir = sandbox_.tmpdir() / "missing/deeper";
  Outcome outcome = run(packed_test_app(), {"print"}, {.tmpdir = tmpdir});
  ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(fs::path(program_directory(outcome.out)).parent_path(), tmpdir);
  EXPECT_EQ(listing(sandbox_.tmpdir()), (Paths{"missing/", "missing/deeper/"}));
  for (const fs::path& made : {tmpdir.parent_path(), tmpdir}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
}

// A TMPDIR that cannot take the run, by what is there, its mode, its owner
// or its mount, or that forbids running programs: nothing is written there,
// and the run unpacks in the next place of the list, the cache root's "run"
// directory, silently.
TEST_F(FaultTest, ATmpdirThatCannotServeIsPassedOverForTheNextPlace) {
  enum class Denial { kFile, kMode, kOwner, kReadOnly, kNoexec };
  struct Case {
    const char* name;
    Denial denial;
  };
  const Case cases[] = {
      {"a file", Denial::kFile},
      {"mode 0555", Denial::kMode},
      {"root's 0755, run as another user", Denial::kOwner},
      {"read-only mount", Denial::kReadOnly},
      {"noexec mount", Denial::kNoexec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool as_nobody = running_as_root() && (c.denial == Denial::kMode || c.denial == Denial::kOwner);
    if (!running_as_root() && c.denial != Denial::kFile && c.denial != Denial::kMode) {
      printf("skipped \"%s\": it needs root\n", c.name);
      continue;
    }
    const fs::path tmpdir = sandbox_.tmpdir() / "denied";
    const fs::path cache = sandbox_ / "cache";
    fs::create_directories(cache);
    if (as_nobody) ASSERT_EQ(chown(cache.c_str(), kNobody, kNogroup), 0);
    RunOptions options;
    options.tmpdir = tmpdir;
    options.environment = {{"XDG_CACHE_HOME", cache.string()}, {"XDG_RUNTIME_DIR", std::nullopt}};
    std::unique_ptr<MountNamespace> space;
    if (c.denial == Denial::kFile) {
      write_file(tmpdir, "keep");
    } else {
      fs::create_directories(tmpdir);
    }
    if (c.denial == Denial::kReadOnly || c.denial == Denial::kNoexec) {
      space = std::make_unique<MountNamespace>(
          [&] { mount_tmpfs(tmpdir, "size=16m", c.denial == Denial::kReadOnly ? MS_RDONLY : MS_NOEXEC); });
      ASSERT_EQ(space->error(), "");
      options.in_child = [&] { space->enter(); };
    } else if (c.denial != Denial::kFile) {
      fs::permissions(tmpdir, fs::perms(c.denial == Denial::kMode ? 0555 : 0755));
      // Root writes whatever the mode says: run as nobody.
      if (as_nobody) options.in_child = [] { become(kNobody, kNogroup); };
    }
    const Outcome outcome = run(packed_test_app(), {"print"}, options);
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const fs::path run_place = cache / "torvel-onefile/run";
    EXPECT_EQ(fs::path(program_directory(outcome.out)).parent_path(), run_place) << outcome.out;
    if (c.denial == Denial::kFile) {
      EXPECT_EQ(read_file(tmpdir), "keep");
    } else {
      EXPECT_EQ(listing(space ? space->inside(tmpdir) : tmpdir), Paths{});
    }
    EXPECT_EQ(listing(run_place), Paths{});
    space.reset();
    fs::remove_all(tmpdir);
    fs::remove_all(cache);
  }
}

// The places packed with the launcher replace the built-in list, tried in
// their order: one that names no directory here is passed over silently
// when a later one serves, and a missing place below TMPDIR is made.
TEST_F(FaultTest, PackedPlacesAreTriedInTheirOrder) {
  const fs::path launcher =
      packed_test_app({}, {"--unpack-dir", "{RUNTIME_DIR}/app", "--unpack-dir", "{TEMP}/mine", "--unpack-dir", "/var/tmp"});
  RunOptions options;
  options.environment = {{"XDG_RUNTIME_DIR", std::nullopt}};
  const Outcome outcome = run(launcher, {"print"}, options);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(fs::path(program_directory(outcome.out)).parent_path(), sandbox_.tmpdir() / "mine") << outcome.out;
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{"mine/"});
}

// When no place takes the run and lets its program run, the run ends
// naming each place and why it was passed over, and writes nothing.
TEST_F(FaultTest, WhenNoPlaceServesTheRunNamesEachAndWhy) {
  if (!running_as_root()) GTEST_SKIP() << "mounts over /var/tmp and /dev/shm in a private mount namespace need root";
  const fs::path cache = sandbox_ / "cache";
  fs::create_directories(cache);
  MountNamespace space([&] {
    mount_tmpfs(sandbox_.tmpdir(), "size=16m", MS_NOEXEC);
    mount_tmpfs(cache, "size=64k", MS_RDONLY);
    mount_tmpfs("/var/tmp", "size=64k", MS_NOEXEC);
    mount_tmpfs("/dev/shm", "size=64k", MS_NOEXEC);
  });
  ASSERT_EQ(space.error(), "");
  RunOptions options{.in_child = [&] { space.enter(); }};
  options.environment = {{"XDG_CACHE_HOME", cache.string()}, {"XDG_RUNTIME_DIR", std::nullopt}};
  const Outcome outcome = run(packed_test_app(), {"exit", "0"}, options);
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error, couldn't find a place to unpack into that lets the program run: '" +
                             sandbox_.tmpdir().string() + "' is on a file system mounted noexec; '" + cache.string() +
                             "/torvel-onefile/run' is not usable: '" + cache.string() +
                             "/torvel-onefile' cannot be made (Read-only file system); '{RUNTIME_DIR}' names no "
                             "directory here; '/var/tmp' is on a file system mounted noexec; '/dev/shm' is on a file "
                             "system mounted noexec.\n");
  EXPECT_EQ(listing(space.inside(sandbox_.tmpdir())), Paths{});
}

// Where the kernel refuses to run the program although it may be run (a
// security module's rule; here every first exec of a process is made to
// fail so), nothing is said: the run directory goes and the next place is
// tried. When every place refuses, the run names each, and leaves nothing.
TEST_F(FaultTest, APlaceWhereTheKernelRefusesTheProgramIsLeftForTheNext) {
  const fs::path trace = sandbox_ / "trace";
  const fs::path cache = sandbox_ / "cache";
  RunOptions options;
  options.wrapper = {"strace", "-f", "-o", trace.string(), "-e", "trace=execve", "-e",
                     "inject=execve:error=EACCES:when=1"};
  options.environment = {{"XDG_CACHE_HOME", cache.string()}, {"XDG_RUNTIME_DIR", std::nullopt}};
  options.environment.insert(without_leak_check());
  const Outcome outcome = run(packed_test_app(), {"exit", "0"}, options);
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error, couldn't find a place to unpack into that lets the program run: '" +
                             sandbox_.tmpdir().string() + "' does not let the program run (Permission denied); '" +
                             cache.string() +
                             "/torvel-onefile/run' does not let the program run (Permission denied); '{RUNTIME_DIR}' "
                             "names no directory here; '/var/tmp' does not let the program run (Permission denied); "
                             "'/dev/shm' does not let the program run (Permission denied).\n");
  // Each place was unpacked into and tried once, and each run directory went.
  const std::string text = read_file(trace);
  size_t refused = 0;
  for (size_t at = text.find("(INJECTED)"); at != std::string::npos; at = text.find("(INJECTED)", at + 1)) ++refused;
  EXPECT_EQ(refused, 4u) << text;
  EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(listing(cache / "torvel-onefile/run"), Paths{});
}

// A TMPDIR that leaves no room for the rest of the name: the run stops
// before it makes anything.
TEST_F(FaultTest, TmpdirTooLongForTheDirectoryName) {
  const fs::path base = sandbox_.tmpdir() / "x";
  const size_t kName = std::string("/onefile_").size();
  struct Case {
    const char* name;
    size_t length;
  };
  for (const Case& c : {Case{"TMPDIR alone does not fit", 4096}, Case{"the literal runs out", 4095 - kName + 1},
                        Case{"no room for the pid", 4095 - kName}}) {
    SCOPED_TRACE(c.name);
    std::string tmpdir = base.string() + std::string(c.length - base.string().size(), 'x');
    ASSERT_EQ(tmpdir.size(), c.length);
    Outcome outcome = run(packed_test_app(), {"exit", "0"}, {.tmpdir = tmpdir});
    EXPECT_EQ(outcome.signal(), SIGABRT);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kExpandFailure);
    EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  }
}

// A TMPDIR of nearly 4095 characters: the directory's name fits, an entry's
// path does not. The run stops at that entry with its path untruncated, and
// removes what it wrote, as any extraction failure does.
TEST_F(FaultTest, EntryPathTooLongStopsAtThatEntry) {
  const std::string long_name = "data/" + std::string(200, 'n');
  fs::path launcher = packed_test_app({{long_name, "x"}});
  // "/onefile_" + pid + "_" + 6 digits + "_" + 11 characters
  const size_t pid_digits = std::to_string(getpid()).size();
  const size_t name_length = 9 + pid_digits + 19;
  struct Case {
    const char* name;
    size_t run_directory_length;  // with the pid's digits as ours
    std::string failing_entry;
  };
  const Case cases[] = {
      {"a later entry", 3935, long_name},
      {"the first entry", 4088, "bin/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpdir = (sandbox_.tmpdir() / c.name).string();
    while (tmpdir.size() + 201 < c.run_directory_length - name_length) tmpdir += "/" + std::string(200, 'd');
    tmpdir += "/" + std::string(c.run_directory_length - name_length - tmpdir.size() - 1, 'e');
    ASSERT_EQ(tmpdir.size() + name_length, c.run_directory_length);
    Outcome outcome = run(launcher, {"exit", "0"}, {.tmpdir = tmpdir});
    EXPECT_EQ(outcome.exit_code(), 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex("Error, path of entry '" + c.failing_entry + "' below " +
                                                         quoted_run_directory(tmpdir) +
                                                         " is longer than 4095 characters\\.\n")))
        << outcome.err;
    EXPECT_EQ(listing(tmpdir), Paths{});
  }
}

// ----------------------------------------------------------- removal

// The deepest tree a block can make from one name (1023 bytes: 510
// directories) is removed within a 1 MB stack limit, at the normal end and
// from the signal handler, which runs on the same stack.
TEST_F(FaultTest, DeepestTreeIsRemovedWithinAOneMegabyteStack) {
  std::string deep;
  for (int level = 0; level < 510; ++level) deep += "a/";
  deep += "f";
  ASSERT_EQ(deep.size(), 1021u);
  fs::path launcher = linked("deep", test_app_stream().file(deep, "x").end());
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool signal;
  };
  for (const Case& c : {Case{"at the normal end", {"exit", "0"}, false},
                        Case{"from the signal handler", {"hold", "{READY}"}, true}}) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.in_child = [] { set_limit(RLIMIT_STACK, 1u << 20); };
    options.own_process_group = c.signal;
    if (c.signal) options.on_ready = [](pid_t pid) { kill(-pid, SIGTERM); };
    Outcome outcome = run(launcher, c.arguments, options);
    if (c.signal) {
      EXPECT_EQ(outcome.signal(), SIGTERM);  // the program died of it, so does the launcher
    } else {
      EXPECT_EQ(outcome.exit_code(), 0);
    }
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  }
}

// The removal holds one descriptor per directory level. With fewer
// descriptors than levels it stops where it ran out, silently, and the
// directory stays with its lock file for a later run to reclaim.
TEST_F(FaultTest, RemovalOutOfDescriptorsStopsSilently) {
  std::string deep;
  for (int level = 0; level < 200; ++level) deep += "a/";
  fs::path launcher = linked("deep-200", test_app_stream().file(deep + "f", "x").end());
  Outcome outcome = run(launcher, {"exit", "0"}, {.in_child = [] { set_limit(RLIMIT_NOFILE, 128); }});
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_EQ(outcome.err, "");
  Paths left = listing(sandbox_.tmpdir());
  ASSERT_GE(left.size(), 3u);
  EXPECT_EQ(left[0], "RUN.lock");
  EXPECT_EQ(left[1], "RUN/");
  EXPECT_NE(std::find(left.begin(), left.end(), "RUN/a/"), left.end());
}

// The program takes the write right away from one of its directories: the
// removal stops there without a word, and the directory stays with its
// lock file.
TEST_F(FaultTest, RemovalStopsSilentlyAtADirectoryItMayNotWriteTo) {
  fs::path launcher = linked("lock-subdir", EntryStream()
                                                .file("prog", read_file(test_app_path()), 1)
                                                .file("data/a", "a")
                                                .file("data/b", "b")
                                                .end());
  RunOptions options;
  if (running_as_root()) {
    // Root may write anywhere: run as nobody instead, in a temporary
    // directory that is sticky, as one every user writes into must be.
    fs::permissions(sandbox_.tmpdir(), fs::perms(01777));
    options.in_child = [] { become(kNobody, kNogroup); };
  }
  Outcome outcome = run(launcher, {"lock-subdir", "data"}, options);
  EXPECT_EQ(outcome.exit_code(), 0);
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> left = sandbox_.leftovers();
  ASSERT_EQ(left.size(), 2u) << "the run's directory and its lock file stay";
  EXPECT_TRUE(fs::exists(sandbox_.tmpdir() / left[0] / "data"));
}

// ------------------------------------------------------- fork and exec

TEST_F(FaultTest, ForkFailureRemovesTheDirectoryBeforeTheMessage) {
  if (!running_as_root()) GTEST_SKIP() << "a process limit that bites needs a uid of its own (root to switch)";
  constexpr uid_t kUnusedUid = 48151;
  ASSERT_EQ(chown(sandbox_.tmpdir().c_str(), kUnusedUid, kUnusedUid), 0);
  RunOptions options;
  options.environment.insert(without_leak_check());  // the leak check needs a process of its own
  options.in_child = [] {
    set_limit(RLIMIT_NPROC, 1);
    become(kUnusedUid, kUnusedUid);
  };
  Outcome outcome = run(packed_test_app(), {"exit", "0"}, options);
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error, couldn't launch child (fork): Resource temporarily unavailable\n");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// The child reports a failed exec. When the kernel finds no such file
// although the program is there, the interpreter it names is missing: a
// second line names it (taken from the program's first bytes at packing
// time), after the child has looked that it is absent.
TEST_F(FaultTest, ExecFailureIsReportedByTheChildAndTheDirectoryRemoved) {
  struct Case {
    const char* name;
    EntryStream stream;
    const char* system_text;
    std::string second_line = "";
  };
  const std::string app = read_file(test_app_path());
  const Case cases[] = {
      {"not a program", EntryStream().file("bin/app", "just text\n", 1).end(), "Exec format error"},
      {"no execute bit", EntryStream().file("bin/app", app, 0).end(), "Permission denied"},
      {"missing interpreter", EntryStream().file("bin/app", "#!/nonexistent/interpreter\n", 1).end(),
       "No such file or directory",
       "Error, the program's interpreter '/nonexistent/interpreter' is not on this machine.\n"},
      {"an ELF program naming a loader that is not there",
       EntryStream().file("bin/app", read_file(TORVEL_MISSING_LOADER_APP_PATH), 1).end(), "No such file or directory",
       "Error, the program's interpreter '/nonexistent/ld-torvel.so.2' is not on this machine.\n"},
      {"an interpreter that is there but cannot run", EntryStream().file("bin/app", "#!/etc/passwd\n", 1).end(),
       "Permission denied"},
      {"a link to nothing", EntryStream().link("bin/app", "missing").end(), "No such file or directory"},
      {"only the terminator", EntryStream().end(), "No such file or directory"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path launcher = linked("exec-" + std::to_string(index++), c.stream);
    Outcome outcome = run(launcher, {"exit", "0"});
    EXPECT_EQ(outcome.exit_code(), 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string(kExecFailure) + c.system_text + "\n" + c.second_line);
    EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  }
}

// While some process still has the program open for writing, exec fails
// with ETXTBSY, which passes: the child tries ten times, 100 ms apart,
// before it reports the failure. Any other exec failure is reported at once.
TEST_F(FaultTest, BusyProgramIsTriedTenTimesThenReported) {
  fs::path busy = sandbox_.path() / "busy";
  fs::copy_file(test_app_path(), busy);
  int writer = open(busy.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  fs::path launcher = linked("busy-link", EntryStream().link("prog", busy.string()).end());
  Outcome outcome = run(launcher, {});
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.err, std::string(kExecFailure) + "Text file busy\n");
  EXPECT_GT(outcome.seconds, 0.9);
  EXPECT_LT(outcome.seconds, 30);
  EXPECT_EQ(exec_attempts(launcher), 10);
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
  close(writer);
}

TEST_F(FaultTest, MissingProgramIsTriedOnce) {
  fs::path launcher = linked("missing-link", EntryStream().link("prog", "/nonexistent/program").end());
  Outcome outcome = run(launcher, {});
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.err, std::string(kExecFailure) + "No such file or directory\n");
  EXPECT_EQ(exec_attempts(launcher), 1);
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

// -------------------------------------------------- missing system files

std::string expected_token(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t bits = 0;
  for (unsigned char b : bytes) bits = bits << 8 | b;
  std::string token;
  for (int i = 0; i < 11; ++i) {
    int shift = 58 - 6 * i;
    token += kAlphabet[(shift >= 0 ? bits >> shift : bits << -shift) & 63];
  }
  return token;
}

std::string printed_variable(const std::string& out, const std::string& name) {
  std::smatch match;
  return std::regex_search(out, match, std::regex("env " + name + "=([^\n]*)\n")) ? match[1].str() : "";
}

TEST_F(FaultTest, UrandomUnreadableStillGivesATokenOfTheRightForm) {
  if (!running_as_root()) GTEST_SKIP() << "replacing /dev/urandom in a private mount namespace needs root";
  struct Case {
    const char* name;
    std::string device;  // what reading the device gives
    bool from_device;
  };
  const Case cases[] = {
      {"eight bytes are used as read", std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8), true},
      {"an empty device", "", false},
      {"a short read", "\x01\x02\x03\x04\x05", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path device = sandbox_.path() / "urandom";
    write_file(device, c.device);
    MountNamespace space([&] { bind_mount(device, "/dev/urandom"); });
    ASSERT_EQ(space.error(), "");
    std::set<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
      Outcome outcome = run(packed_test_app(), {"print"}, {.in_child = [&] { space.enter(); }});
      ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
      std::string token = printed_variable(outcome.out, "TORVEL_ONEFILE_RANDOM");
      EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{10}[AEIMQUYcgkosw048]"))) << token;
      EXPECT_NE(program_directory(outcome.out).find("_" + token), std::string::npos);
      if (c.from_device) EXPECT_EQ(token, expected_token(c.device));
      tokens.insert(token);
      EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
    }
    // The fallback is seeded afresh for every run.
    if (!c.from_device) EXPECT_EQ(tokens.size(), 2u);
  }
}

TEST_F(FaultTest, ProcNotMountedFailsAtLaunchAndRemovesTheDirectory) {
  if (!running_as_root()) GTEST_SKIP() << "hiding /proc in a private mount namespace needs root";
  if (sanitized_build()) GTEST_SKIP() << "the sanitizers' run time does not work without /proc (it warns, and its leak check fails)";
  MountNamespace space([] { mount_tmpfs("/proc", "size=4k"); });
  ASSERT_EQ(space.error(), "");
  Outcome outcome = run(packed_test_app(), {"exit", "0"}, {.in_child = [&] { space.enter(); }});
  EXPECT_EQ(outcome.exit_code(), 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error, couldn't read own executable path.: No such file or directory\n");
  EXPECT_EQ(listing(sandbox_.tmpdir()), Paths{});
}

}  // namespace
