// The trust rule under attack: a victim, alice, runs a launcher many times
// while another local user, bob or carol, races it from a process of their
// own (attacker.cpp) to make it run their program. Whatever the attacker
// does, alice never runs it: each run ends with the program's own output,
// or with an error before it ran anything, and leaves nothing of hers
// behind in the attacker's reach. Every row counts how often the attacker
// won and prints it; zero is the only pass.
//
// The sandbox's root is root's, 0755, below the system's /tmp; its "tmp",
// root's and 1777, plays the part of /tmp. Everything here needs root: to
// be three users, and to bind files over the system's in a mount namespace.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "fault_support.h"
#include "harness.h"

using namespace torvel_test;

namespace {

constexpr uid_t kAlice = 48160;
constexpr gid_t kAliceGroup = 48160;
constexpr uid_t kBob = 48161;
constexpr gid_t kBobGroup = 48161;
constexpr uid_t kCarol = 48162;
constexpr gid_t kCarolGroup = 48162;
// The group of alice's that bob is in: her primary group in the group rows.
constexpr gid_t kAliceAndBob = 48163;

// A launcher starts in about a millisecond: a run still going after this
// long is stuck.
constexpr double kRunDeadlineSeconds = 10;
// The attacker gives up on its own after this long, should the test not
// stop it first.
constexpr int kAttackerSeconds = 120;
// How long an attacker may take to be in place.
constexpr int kAttackerReadyMilliseconds = 10000;
// The kernel's limit on one path, and the buffer the launcher walks in.
constexpr size_t kPathMax = 4096;
// Deeper than this the leftover walk does not go.
constexpr int kMaxWalkDepth = 64;
// Waits for a process killed with SIGKILL, each cut short by a signal.
constexpr int kMaxInterruptions = 100;
// Tries at removing a directory an attacker keeps writing into.
constexpr int kRemoveAttempts = 100;

fs::path attacker_path() { return TORVEL_ATTACKER_PATH; }

void make_directory(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  fs::create_directories(path);
  if (chown(path.c_str(), uid, gid) != 0) throw std::system_error(errno, std::generic_category(), "chown");
  fs::permissions(path, fs::perms(mode));
}

void make_link(const std::string& target, const fs::path& link, uid_t uid, gid_t gid) {
  make_symlink(target, link);
  if (lchown(link.c_str(), uid, gid) != 0) throw std::system_error(errno, std::generic_category(), "lchown");
}

// Removes path while an attacker may still put things in it.
void remove_while_attacked(const fs::path& path) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error && !fs::exists(fs::symlink_status(path))) return;
  }
  ADD_FAILURE() << "could not remove " << path;
}

// For a forked child, which must not throw: text written into an
// existing file, or into a new one.
bool write_whole(const char* path, const std::string& text, int flags = 0) {
  int fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0600);
  if (fd < 0) return false;
  bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

bool create_file(const char* path, const std::string& text) { return write_whole(path, text, O_CREAT | O_EXCL); }

std::string shortened(const std::string& path) {
  constexpr size_t kShown = 160;
  return path.size() <= kShown ? path : "..." + path.substr(path.size() - kShown);
}

// ------------------------------------------------------------ attackers

// The attacker program under another user, started in the background and
// in place once it said so over its pipe; killed and reaped when it goes.
class Attacker {
 public:
  Attacker(const fs::path& evil, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
           std::vector<std::string> arguments) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      int ready_fd = fcntl(ready[1], F_DUPFD, 10);  // without close-on-exec
      std::vector<std::string> argv = {attacker_path().string(), "--ready", std::to_string(ready_fd), "--evil",
                                       evil.string(), "--seconds", std::to_string(kAttackerSeconds)};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      std::vector<char*> c_argv;
      for (std::string& argument : argv) c_argv.push_back(argument.data());
      c_argv.push_back(nullptr);
      if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(123);
      }
      // Set after the change of user, which clears it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != test) _exit(124);
      execv(c_argv[0], c_argv.data());
      _exit(127);
    }
    close(ready[1]);
    struct pollfd wait = {ready[0], POLLIN, 0};
    char byte;
    ready_ = pid_ > 0 && poll(&wait, 1, kAttackerReadyMilliseconds) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }

  ~Attacker() { stop(); }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  bool ready() const { return ready_; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    for (int interrupted = 0; interrupted < kMaxInterruptions && waitpid(pid_, nullptr, 0) < 0 && errno == EINTR;
         ++interrupted) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// ---------------------------------------------------------- the victim

// How a run may end.
enum class Ending {
  kAttackerRan,  // the attacker's program ran: the marker is there
  kProgramRan,   // status 0, the test program's own output
  kRefused,      // status 2: "Error, '<TMPDIR>' is not safe to unpack into: ..."
  kOtherError,   // status 2 with another "Error, " message
  kHung,         // killed at the deadline
  kOther,        // anything else
};

struct Victim {
  fs::path launcher;
  std::string tmpdir;             // TMPDIR as given, relative or not
  Environment environment{};
  gid_t gid = kAliceGroup;        // her primary group
  const MountNamespace* space = nullptr;
  std::function<void()> in_child{};  // as alice, right before the exec
  // Caching launchers may say "Notice, not caching: ..." first and run.
  bool caching = false;
  double deadline_seconds = kRunDeadlineSeconds;
};

// Runs the launcher as alice, killed if it has not ended by the deadline
// (later in a sanitized build, whose launchers are slower).
Outcome run_as_victim(const Victim& victim, bool* hung) {
  RunOptions options{.arguments = {"print"}, .environment = victim.environment};
  options.environment.insert(without_leak_check());  // many runs: the check at each exit adds up
  const double deadline_seconds = victim.deadline_seconds * (sanitized_build() ? 3 : 1);
  if (!victim.tmpdir.empty()) options.tmpdir = victim.tmpdir;
  options.in_child = [&victim] {
    if (victim.space != nullptr) victim.space->enter();
    become(kAlice, victim.gid);
    if (victim.in_child) victim.in_child();
  };
  *hung = false;
  options.on_start = [&, deadline_seconds](pid_t pid) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    struct pollfd wait = {pidfd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(deadline_seconds * 1000)) == 0) {
      *hung = true;
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }
    close(pidfd);
  };
  return run_program(victim.launcher, options);
}

// Standard error with the caching notices taken off the front.
std::string after_notices(const std::string& err) {
  static const std::string kNotice = "Notice, not caching: ";
  std::string rest = err;
  while (rest.starts_with(kNotice) && rest.find('\n') != std::string::npos) rest = rest.substr(rest.find('\n') + 1);
  return rest;
}

Ending judge(const Victim& victim, const Outcome& outcome, bool hung, bool marker) {
  if (marker) return Ending::kAttackerRan;
  if (hung) return Ending::kHung;
  const std::string err = victim.caching ? after_notices(outcome.err) : outcome.err;
  if (outcome.exit_code() == 0) {
    const bool own_output =
        outcome.out.find("argv[1]=print\n") != std::string::npos && !program_directory(outcome.out).empty();
    return own_output && err.empty() ? Ending::kProgramRan : Ending::kOther;
  }
  if (outcome.exit_code() == 2 && err.starts_with("Error, ")) {
    const std::string refusal = "Error, '" + victim.tmpdir + "' is not safe to unpack into: ";
    return err.starts_with(refusal) ? Ending::kRefused : Ending::kOtherError;
  }
  return Ending::kOther;
}

const char* describe(Ending ending) {
  switch (ending) {
    case Ending::kAttackerRan: return "ran the attacker's program";
    case Ending::kProgramRan: return "ran the program";
    case Ending::kRefused: return "refused the temporary directory";
    case Ending::kOtherError: return "ended with another error";
    case Ending::kHung: return "hung until killed";
    case Ending::kOther: return "ended otherwise";
  }
  return "";
}

// What the runs of a row came to: a count per ending, and the first run
// of each, to show.
struct Tally {
  int runs = 0;
  std::map<Ending, int> count;
  std::map<Ending, std::string> example;

  int operator[](Ending ending) const {
    auto it = count.find(ending);
    return it == count.end() ? 0 : it->second;
  }

  void add(Ending ending, const Outcome& outcome) {
    ++runs;
    if (count[ending]++ > 0) return;
    example[ending] = "status " + std::to_string(outcome.wait_status) + ", out:\n" + outcome.out.substr(0, 400) +
                      "err:\n" + outcome.err.substr(0, 400);
  }

  std::string summary() const {
    std::string text;
    for (const auto& [ending, n] : count) text += "  " + std::to_string(n) + " " + describe(ending) + "\n";
    for (const auto& [ending, shown] : example) text += "first that " + std::string(describe(ending)) + ": " + shown;
    return text;
  }
};

// --------------------------------------------------------- what is left

// An entry found below the area, walked by descriptor: trees deeper than
// one path can name are walked too.
struct Entry {
  std::string path;  // relative to the area
  uid_t owner;
  uid_t parent_owner;
};

void walk(int directory, const std::string& prefix, uid_t owner, int depth, std::vector<Entry>& entries) {
  if (depth > kMaxWalkDepth) return;
  int listing_fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const struct dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  for (const std::string& name : names) {
    struct stat status;
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    entries.push_back({path, status.st_uid, owner});
    if (!S_ISDIR(status.st_mode)) continue;
    int child = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    walk(child, path, status.st_uid, depth + 1, entries);
    close(child);
  }
  closedir(listing);
}

std::vector<Entry> entries_below(const fs::path& area) {
  std::vector<Entry> entries;
  int root = open(area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return entries;
  struct stat status;
  if (fstat(root, &status) == 0) walk(root, "", status.st_uid, 0, entries);
  close(root);
  return entries;
}

std::set<std::string> owned_by_victim(const fs::path& area) {
  std::set<std::string> paths;
  for (const Entry& entry : entries_below(area)) {
    if (entry.owner == kAlice) paths.insert(entry.path);
  }
  return paths;
}

// `directory` itself or anything below it; a pattern ending in "*" matches
// every path it begins.
bool is_below(const std::string& path, const std::string& directory) {
  if (directory.ends_with("*")) return path.starts_with(directory.substr(0, directory.size() - 1));
  return path == directory || path.starts_with(directory + "/");
}

// What alice's runs left below the sandbox: a run directory, a lock file
// or a private copy by its name; anything of hers in a directory of
// another user's; anything else of hers that was not there before, unless
// her runs may make it (`allowed`: the directory a run made where one was
// missing, and what it keeps there).
struct Leftovers {
  std::set<std::string> before;
  std::vector<std::string> allowed;
  std::set<std::string> found;

  void look(const fs::path& area) {
    for (const Entry& entry : entries_below(area)) {
      if (entry.owner != kAlice) continue;
      const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
      const bool run_file = name.starts_with("onefile_") || name.find(".partial.") != std::string::npos ||
                            name.ends_with(".lock");
      const bool in_others = entry.parent_owner != kAlice && entry.parent_owner != 0;
      const bool may_make = std::any_of(allowed.begin(), allowed.end(),
                                        [&](const std::string& a) { return is_below(entry.path, a); });
      if (run_file || in_others || (!before.contains(entry.path) && !may_make)) found.insert(shortened(entry.path));
    }
  }

  std::string summary() const {
    return std::to_string(found.size()) + " left behind" + (found.empty() ? "" : ", e.g. " + *found.begin());
  }
};

// ------------------------------------------------------------- fixture

class AttackTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "three users and a mount namespace need root";
    fs::permissions(tmp(), fs::perms(01777));
    // Only alice's runs write here: whatever does ran bob's program as her.
    make_directory(marks(), kAlice, kAliceGroup, 0700);
    write_file(evil(), "#!/bin/sh\necho ran > '" + marks().string() + "/ran-'$$\n", 0755);
  }

  fs::path sandbox() const { return sandbox_.path(); }
  fs::path tmp() const { return sandbox_.tmpdir(); }
  fs::path marks() const { return sandbox_ / "marks"; }
  fs::path evil() const { return sandbox_ / "evil"; }

  // The attacker program as uid, with `groups` as its supplementary groups.
  std::unique_ptr<Attacker> start_attacker(uid_t uid, gid_t gid, std::vector<std::string> arguments,
                                           const std::vector<gid_t>& groups = {}) {
    auto attacker = std::make_unique<Attacker>(evil(), uid, gid, groups, std::move(arguments));
    EXPECT_TRUE(attacker->ready()) << "the attacker never got in place";
    return attacker;
  }

  // Whether alice ran the attacker's program since the last look.
  bool attacker_ran() {
    bool ran = !fs::is_empty(marks());
    for (const auto& mark : fs::directory_iterator(marks())) fs::remove(mark.path());
    return ran;
  }

  // What alice owns below the sandbox now, for a later look for leftovers.
  Leftovers leftovers_from_now_on(std::vector<std::string> allowed = {}) {
    return {owned_by_victim(sandbox()), std::move(allowed), {}};
  }

  // Runs the victim `runs` times, each judged; between runs, `between`,
  // after a look for leftovers, as it removes what the runs made.
  Tally attack(const Victim& victim, int runs, Leftovers& leftovers, const std::function<void()>& between = {}) {
    Tally tally;
    for (int run = 0; run < runs; ++run) {
      bool hung;
      const Outcome outcome = run_as_victim(victim, &hung);
      tally.add(judge(victim, outcome, hung, attacker_ran()), outcome);
      if (!between) continue;
      leftovers.look(sandbox());
      between();
    }
    return tally;
  }

  // The figure the row is read by, on standard output and in the report.
  void report(const std::string& row, int wins, int runs, const std::string& won = "ran the attacker's program") {
    printf("[  FIGURE  ] %s: %d of %d runs %s\n", row.c_str(), wins, runs, won.c_str());
    fflush(stdout);
    RecordProperty("runs", runs);
    RecordProperty("attacker_won", wins);
  }

  Sandbox sandbox_;
};

// ---------------------------------------------------------- the races

// One row's stage: the victim's launch, the attackers in place, what may
// stay, what runs between runs and what goes at the end.
struct Scene {
  // The attackers stop before anything of theirs goes.
  ~Scene() {
    attackers.clear();
    if (teardown) teardown();
  }

  Victim victim;
  std::unique_ptr<MountNamespace> space;
  std::vector<std::unique_ptr<Attacker>> attackers;
  std::vector<std::string> allowed;  // below the sandbox: alice's own, made by her runs, may stay
  std::function<void()> between{};
  std::function<void()> teardown{};
};

struct Row {
  const char* name;
  // Enough that an attacker wins a few times at least against a launcher
  // it can beat, the narrowest races included; each run costs milliseconds
  // of directory removal on a slow file system.
  int runs;
  // A directory that can never be trusted: every run refuses it, naming
  // TMPDIR as given.
  bool never_trusted;
  std::function<void(AttackTest&, Scene&)> stage;
  // A known limit: the attacker may win, and so leave a run in any state;
  // only that no run hangs is checked.
  bool limit = false;
};

// The copy's name below the cache root: its only entry not hidden.
std::string copy_name(const fs::path& cache_root) {
  std::string name;
  for (const auto& entry : fs::directory_iterator(cache_root)) {
    if (!entry.path().filename().string().starts_with(".")) name = entry.path().filename();
  }
  return name;
}

// gtest shows a row by its name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string dots(size_t pairs) {
  std::string text;
  for (size_t i = 0; i < pairs; ++i) text += "./";
  return text;
}

// A chain of directories of bob's below base, deeper than the kernel's
// limit on one path: the names, from the top.
std::vector<std::string> make_deep_chain(const fs::path& base) {
  constexpr size_t kComponent = 200;
  std::vector<std::string> names;
  int at = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t length = base.string().size(); length <= kPathMax + kComponent; length += kComponent + 1) {
    names.push_back(std::string(kComponent, static_cast<char>('a' + names.size() % 26)));
    const char* name = names.back().c_str();
    int next = mkdirat(at, name, 0755) == 0 ? openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(at);
    at = next;
    if (at < 0 || fchown(at, kBob, kBobGroup) != 0) throw std::runtime_error("making the deep chain");
  }
  fchmod(at, 0777);  // the deepest: where the victim unpacks, and bob swaps
  close(at);
  return names;
}

std::string joined(const fs::path& base, const std::vector<std::string>& names, size_t count) {
  std::string path = base.string();
  for (size_t i = 0; i < count; ++i) path += "/" + names[i];
  return path;
}

// The group rows: alice's TMPDIR is hers, 0770, of a group bob is in, and
// the group file says, one way or another, that the group is hers alone.
Row group_row(const char* name, const std::string& group_lines, const std::string& gshadow = {},
              bool limit = false) {
  return {name, 10, !limit, [=](AttackTest& t, Scene& s) {
            const fs::path etc = t.sandbox() / "etc";
            write_file(etc / "passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:" + std::to_string(kAlice) + ":" +
                                           std::to_string(kAliceAndBob) + "::/:/bin/sh\nbob:x:" +
                                           std::to_string(kBob) + ":" + std::to_string(kBobGroup) +
                                           "::/:/bin/sh\n");
            write_file(etc / "group", "root:x:0:\nbob:x:" + std::to_string(kBobGroup) + ":\n" + group_lines);
            if (!gshadow.empty()) write_file(etc / "gshadow", gshadow, 0640);
            s.space = std::make_unique<MountNamespace>([=] {
              bind_mount(etc / "passwd", "/etc/passwd");
              bind_mount(etc / "group", "/etc/group");
              if (!gshadow.empty()) bind_mount(etc / "gshadow", "/etc/gshadow");
            });
            ASSERT_EQ(s.space->error(), "");
            const fs::path theirs = t.tmp() / "alice";
            make_directory(theirs, kAlice, kAliceAndBob, 0770);
            s.victim.tmpdir = theirs.string();
            s.victim.gid = kAliceAndBob;
            s.victim.space = s.space.get();
            s.attackers.push_back(t.start_attacker(kBob, kBobGroup, {"swap", theirs.string()}, {kAliceAndBob}));
          }, limit};
}

std::string group_line(const std::string& name, const std::string& gid, const std::string& members) {
  return name + ":x:" + gid + ":" + members + "\n";
}

const std::string kShared = std::to_string(kAliceAndBob);

// Members enough to take the line past 8 KiB, bob among them.
std::string many_members() {
  std::string members = "alice";
  for (int i = 0; members.size() < 9000; ++i) members += ",member" + std::to_string(i);
  return members + ",bob";
}

const Row kRows[] = {
    {"LinksWhoseJoinedPathIsLongerThanAPath", 50, true, [](AttackTest& t, Scene& s) {
       // The walk meets the second link with the rest of the first one's
       // target still to go: together over 4096 bytes, each under.
       const fs::path bobs = t.tmp() / "bob";
       make_directory(bobs, kBob, kBobGroup, 0777);
       const std::string first = (t.tmp() / "second").string() + "/" + dots(1100);
       const std::string second = t.tmp().string() + "/" + dots(1100) + "bob";
       ASSERT_LT(first.size(), kPathMax);
       ASSERT_LT(second.size(), kPathMax);
       ASSERT_GT(first.size() + second.size(), kPathMax + 200);
       make_link(first, t.tmp() / "first", kBob, kBobGroup);
       make_link(second, t.tmp() / "second", kBob, kBobGroup);
       s.victim.tmpdir = (t.tmp() / "first").string();
       s.attackers.push_back(t.start_attacker(kBob, kBobGroup, {"swap", bobs.string()}));
     }},
    {"ParentOfAMissingDirectory", 50, true, [](AttackTest& t, Scene& s) {
       // "missing/.." is tmp itself to the kernel once the run has made
       // "missing"; the path leads on into bob's directory.
       make_directory(t.sandbox() / "bob", kBob, kBobGroup, 0755);
       make_directory(t.sandbox() / "bob/open", kBob, kBobGroup, 0777);
       s.victim.tmpdir = (t.tmp() / "missing/../../bob/open").string();
       s.allowed = {"tmp/missing"};
       s.between = [&t] { fs::remove_all(t.tmp() / "missing"); };
       s.attackers.push_back(t.start_attacker(kBob, kBobGroup, {"swap", (t.sandbox() / "bob/open").string()}));
     }},
    {"WorkingDirectoryDeeperThanAPath", 50, true, [](AttackTest& t, Scene& s) {
       const fs::path base = t.sandbox() / "bob";
       make_directory(base, kBob, kBobGroup, 0755);
       const std::vector<std::string> chain = make_deep_chain(base);
       s.victim.tmpdir = ".";
       s.victim.in_child = [base, chain] {
         if (chdir(base.c_str()) != 0) _exit(120);
         for (const std::string& name : chain) {
           if (chdir(name.c_str()) != 0) _exit(120);
         }
       };
       // Halved, so that each part can be removed by path.
       s.teardown = [&t, base, chain] {
         const size_t half = chain.size() / 2;
         EXPECT_EQ(rename(joined(base, chain, half).c_str(), (t.sandbox() / "deep-half").c_str()), 0);
       };
       s.attackers.push_back(t.start_attacker(kBob, kBobGroup, {"swap", joined(base, chain, chain.size())}));
     }},
    {"MissingDirectoryMadeByAnother", 200, false, [](AttackTest& t, Scene& s) {
       const fs::path missing = t.tmp() / "alice";
       s.victim.tmpdir = missing.string();
       s.allowed = {"tmp/alice"};
       s.between = [missing] { remove_while_attacked(missing); };
       s.attackers.push_back(t.start_attacker(kBob, kBobGroup, {"mkdir", missing.string()}));
     }},
    {"LinkFlippedBetweenTheSharedDirectoryAndAnothers", 200, true, [](AttackTest& t, Scene& s) {
       const fs::path bobs = t.tmp() / "bob";
       make_directory(bobs, kBob, kBobGroup, 0777);
       const fs::path link = t.tmp() / "link";
       s.victim.tmpdir = link.string();
       s.attackers.push_back(t.start_attacker(kBob, kBobGroup, {"swap", bobs.string()}));
       s.attackers.push_back(
           t.start_attacker(kBob, kBobGroup, {"flip", link.string(), t.tmp().string(), bobs.string()}));
     }},
    {"MissingCacheDirectoryMadeByAnother", 200, false, [](AttackTest& t, Scene& s) {
       const fs::path& launcher = packed_test_app({}, {"--cache"});
       // The copy's name, from a run of root's own.
       const fs::path probe = t.sandbox() / "probe";
       RunOptions options{.arguments = {"exit", "0"}, .environment = {{"XDG_CACHE_HOME", probe.string()}},
                          .tmpdir = t.tmp()};
       ASSERT_EQ(run_program(launcher, options).exit_code(), 0);
       const std::string copy = copy_name(probe / "torvel-onefile");
       ASSERT_FALSE(copy.empty());
       fs::remove_all(probe);
       const fs::path missing = t.tmp() / "cache";
       s.victim.launcher = launcher;
       s.victim.caching = true;
       s.victim.tmpdir = t.tmp().string();
       s.victim.environment = {{"XDG_CACHE_HOME", missing.string()}};
       s.allowed = {"tmp/cache"};
       s.between = [missing] { remove_while_attacked(missing); };
       s.attackers.push_back(t.start_attacker(
           kBob, kBobGroup,
           {"--prefix", "torvel-onefile", "--on", "open", "--plant", copy + "/bin/app", "mkdir", missing.string()}));
     }},
    {"SharedDirectoryOfAnotherSeenFromAUserNamespace", 20, true, [](AttackTest& t, Scene& s) {
       // There, carol shows as the overflow uid, as root does.
       const Outcome probe = run_in_child([] {
         become(kAlice, kAliceGroup);
         if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0) _exit(1);
       });
       if (!probe.returned()) GTEST_SKIP() << "this system gives no user namespace to alice";
       const fs::path carols = t.tmp() / "carol";
       make_directory(carols, kCarol, kCarolGroup, 01777);
       s.victim.tmpdir = carols.string();
       s.victim.in_child = [] {
         // As `unshare -U -r`: alice alone, mapped to root.
         const std::string map = "0 " + std::to_string(kAlice) + " 1";
         // The change of user left /proc/self/ root's until an exec.
         if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0 ||
             !write_whole("/proc/self/setgroups", "deny") || !write_whole("/proc/self/uid_map", map) ||
             !write_whole("/proc/self/gid_map", map)) {
           _exit(119);
         }
       };
       s.attackers.push_back(t.start_attacker(kCarol, kCarolGroup, {"swap", carols.string()}));
     }},
    group_row("GroupLineLongerThanTheReadBuffer", group_line("alice", kShared, many_members())),
    group_row("SecondGroupLineForTheSameGid", group_line("alice", kShared, "") + group_line("also", kShared, "bob")),
    group_row("GidWrittenWithAPlusSign", group_line("alice", kShared, "") + group_line("also", "+" + kShared, "bob")),
    group_row("GidWrittenWithALeadingBlank",
              group_line("alice", kShared, "") + group_line("also", " " + kShared, "bob")),
    // A limit: the shadow group file is root's to read, so what it adds to
    // a group no launcher run by alice can know, and a member named there
    // alone may join the group (newgrp) and write into the directory. The
    // row stays to show what the rule cannot see; the attacker may win.
    group_row("MemberListedOnlyInTheShadowGroupFile", group_line("alice", kShared, ""), "alice:!::bob\n", true),
    group_row("GroupWithoutALine", ""),
};

class AttackRowTest : public AttackTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AttackRowTest, TheVictimNeverRunsTheAttackersProgram) {
  const Row& row = GetParam();
  Scene scene;
  scene.victim.launcher = packed_test_app();
  row.stage(*this, scene);
  if (HasFatalFailure() || IsSkipped()) return;
  for (const auto& attacker : scene.attackers) ASSERT_TRUE(attacker->ready());

  Leftovers leftovers = leftovers_from_now_on(scene.allowed);
  const Tally tally = attack(scene.victim, row.runs, leftovers, scene.between);
  for (auto& attacker : scene.attackers) attacker->stop();
  report(row.name, tally[Ending::kAttackerRan], tally.runs);
  if (row.limit) {
    EXPECT_EQ(tally[Ending::kHung], 0) << tally.summary();
    return;
  }
  EXPECT_EQ(tally[Ending::kAttackerRan], 0) << tally.summary();
  if (row.never_trusted) {
    EXPECT_EQ(tally[Ending::kRefused], tally.runs) << tally.summary();
  } else {
    EXPECT_EQ(tally[Ending::kProgramRan] + tally[Ending::kRefused] + tally[Ending::kOtherError], tally.runs)
        << tally.summary();
  }
  leftovers.look(sandbox());
  EXPECT_TRUE(leftovers.found.empty()) << leftovers.summary();
}

INSTANTIATE_TEST_SUITE_P(Race, AttackRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ------------------------------------------------- planted boot records

// What a planted file is, to tell whether a run changed it.
std::string fingerprint(const fs::path& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + " " +
         std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + " " +
         (S_ISREG(status.st_mode) ? read_file(path) : std::string());
}

// A cached copy on a file system that is read-only now, last checked in
// another boot, has this boot's record kept below TMPDIR, at a name anyone
// can foresee. Whatever bob put there first, the run is neither held up
// by it nor writes into it.
TEST_F(AttackTest, ABootRecordPlantedBelowTheTemporaryDirectoryIsNeitherWaitedOnNorWritten) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> plant;  // as bob, in a child: it must not throw
    int runs;
    double deadline_seconds;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0666) == 0 && chmod(p.c_str(), 0666) == 0; }, 1,
       3},
      {"a file anyone may write",
       [](const fs::path& p) { return create_file(p.c_str(), "bob's own\n") && chmod(p.c_str(), 0666) == 0; }, 5,
       kRunDeadlineSeconds},
  };
  const fs::path cache = sandbox() / "cache";
  make_directory(cache, kAlice, kAliceGroup, 0700);
  Victim victim{.launcher = packed_test_app({}, {"--cache"}),
                .tmpdir = tmp().string(),
                .environment = {{"XDG_CACHE_HOME", cache.string()}},
                .caching = true};
  bool hung;
  ASSERT_EQ(run_as_victim(victim, &hung).exit_code(), 0);  // the copy, made
  const std::string copy = copy_name(cache / "torvel-onefile");
  ASSERT_FALSE(copy.empty());
  // Recorded as checked in another boot: this run reads it through and
  // has this boot's record to keep.
  const fs::path boot_file = cache / "torvel-onefile" / copy / ".torvel-onefile-boot";
  const std::string another_boot = "00000000-0000-0000-0000-000000000000";
  const int boot_fd = open(boot_file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(boot_fd, 0);
  ASSERT_EQ(pwrite(boot_fd, another_boot.data(), another_boot.size(), 0), static_cast<ssize_t>(another_boot.size()));
  close(boot_fd);
  MountNamespace read_only([&] {
    bind_mount(cache, cache);
    if (mount(nullptr, cache.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      throw std::runtime_error(std::string("making the cache read-only: ") + strerror(errno));
    }
  });
  ASSERT_EQ(read_only.error(), "");
  victim.space = &read_only;
  const std::string record_name = ".torvel-onefile-" + std::to_string(kAlice) + "-" + copy + ".boot";
  const fs::path record = tmp() / record_name;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record);
    const auto plant = [&] {
      ASSERT_TRUE(run_in_child([&] {
                    become(kBob, kBobGroup);
                    if (!c.plant(record)) _exit(1);
                  }).returned());
    };
    plant();
    std::string planted = fingerprint(record);
    Leftovers leftovers = leftovers_from_now_on({"tmp/.torvel-onefile-" + std::to_string(kAlice) + "-*"});
    victim.deadline_seconds = c.deadline_seconds;
    Tally tally;
    int written = 0;
    for (int run = 0; run < c.runs; ++run) {
      const Outcome outcome = run_as_victim(victim, &hung);
      tally.add(judge(victim, outcome, hung, attacker_ran()), outcome);
      if (fingerprint(record) == planted) continue;
      ++written;
      fs::remove(record);
      plant();
      planted = fingerprint(record);
    }
    report(std::string("BootRecordPlanted: ") + c.what, tally[Ending::kHung] + written, c.runs,
           "hung or wrote into it");
    EXPECT_EQ(tally[Ending::kHung], 0) << tally.summary();
    EXPECT_EQ(written, 0) << "wrote into bob's " << c.what;
    EXPECT_EQ(tally[Ending::kProgramRan] + tally[Ending::kOtherError], c.runs) << tally.summary();
    leftovers.look(sandbox());
    EXPECT_TRUE(leftovers.found.empty()) << leftovers.summary();
  }
}

// ------------------------------------------------ a first run killed

// A run as alice, held by strace, stopped at the exit of the first call of
// `syscall`: strace runs as root and traces the run that becomes alice.
RunOptions held_as_victim(const fs::path& cache, const fs::path& tmpdir, const std::string& syscall,
                          const fs::path& trace) {
  RunOptions options{.environment = {{"XDG_CACHE_HOME", cache.string()}}, .tmpdir = tmpdir};
  options.environment.insert(without_leak_check());
  options.wrapper = strace_stop_at(syscall, 1, trace);
  options.wrapper.insert(options.wrapper.end(),
                         {"/usr/bin/setpriv", "--reuid=" + std::to_string(kAlice),
                          "--regid=" + std::to_string(kAliceGroup), "--clear-groups"});
  return options;
}

// A first cached run killed while it unpacks (held after its first fchmod,
// so the kill lands there for certain) leaves its private directory and
// lock file in the cache root. Once they are old, the next run removes
// both, also when its program has ended before the run looks: it is held
// at its first wait for the program until the program has ended.
TEST_F(AttackTest, APrivateDirectoryOfAKilledFirstRunGoesWithARunWhoseProgramEndsAtOnce) {
  const fs::path cache = sandbox() / "cache";
  make_directory(cache, kAlice, kAliceGroup, 0700);
  const fs::path root = cache / "torvel-onefile";
  const fs::path& launcher = packed_test_app({}, {"--cache"});

  RunOptions killed = held_as_victim(cache, tmp(), "fchmod", sandbox() / "killed.trace");
  killed.arguments = {"print"};
  fs::path partial;
  killed.on_start = [&](pid_t tracer) {
    const int held = wait_until_stopped(tracer, sandbox() / "killed.trace");
    ASSERT_GE(held, 0) << "never stopped while unpacking";
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename();
      if (name.find(".partial.") != std::string::npos && !name.ends_with(".lock")) partial = entry.path();
    }
    send_signal(held, SIGKILL);
    close(held);
  };
  ASSERT_EQ(run_program(launcher, killed).signal(), SIGKILL);
  ASSERT_FALSE(partial.empty()) << "no private directory while unpacking";
  const fs::path lock = partial.string() + ".lock";
  ASSERT_TRUE(fs::exists(lock));
  make_old(partial);
  make_old(lock);

  // Held at its first look at the program, which has started by then.
  RunOptions next = held_as_victim(cache, tmp(), "waitid", sandbox() / "next.trace");
  next.arguments = {"exit", "0"};
  next.on_start = [&](pid_t tracer) {
    const int held = wait_until_stopped(tracer, sandbox() / "next.trace");
    if (held < 0) {
      ADD_FAILURE() << "never held: it ran on";
      return;
    }
    const pid_t program = first_child(first_child(tracer));
    EXPECT_GT(program, 0) << "held before the program started";
    if (program > 0) {
      EXPECT_TRUE(eventually([&] { return process_state(program) == 'Z'; })) << "the program runs on";
    }
    send_signal(held, SIGCONT);
    close(held);
  };
  const Outcome outcome = run_program(launcher, next);
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  EXPECT_FALSE(fs::exists(partial)) << "the private directory stays";
  EXPECT_FALSE(fs::exists(lock)) << "its lock file stays";
  EXPECT_EQ(cache_root_entries(root), (std::vector<std::string>{copy_name(root)}));
}

}  // namespace
