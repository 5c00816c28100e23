// A stand-in for a packaged program whose behaviour the first argument
// chooses. Synchronisation with the test goes through an inherited pipe.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

void signal_ready(const char* fd_text) {
  int fd = atoi(fd_text);
  (void)!write(fd, "r", 1);
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

int print_invocation(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "TORVEL_", 7) == 0) printf("env %s\n", *e);
  }
  char path[4096];
  if (getcwd(path, sizeof path) != nullptr) printf("cwd=%s\n", path);
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) printf("exe=%.*s\n", static_cast<int>(length), path);
  return 0;
}

volatile sig_atomic_t exit_code_on_interrupt;

void exit_after_a_second(int) {
  sleep(1);
  _exit(exit_code_on_interrupt);
}

volatile sig_atomic_t exit_code_on_usr1;

void exit_on_usr1(int) { _exit(exit_code_on_usr1); }

// The run directory: the program lies at <dir>/bin/app.
std::string run_directory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  path[length] = '\0';
  return dirname(dirname(path));
}

int print_modes(int argc, char** argv) {
  std::string directory = run_directory();
  struct stat status;
  if (lstat(directory.c_str(), &status) != 0) return 1;
  printf(". %o %d\n", status.st_mode & 07777, static_cast<int>(status.st_uid));
  for (int i = 2; i < argc; ++i) {
    if (lstat((directory + "/" + argv[i]).c_str(), &status) != 0) return 1;
    printf("%s %o\n", argv[i], status.st_mode & 07777);
  }
  return 0;
}

// The content the load tests give data file k.
std::string sweep_content(int k) { return std::string(1000 + k, static_cast<char>('a' + k % 26)); }

time_t seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Whether another run's lock file beside ours is old and still locked
// (its program runs), as /proc/locks shows the shared flock.
bool sees_live_aged_peer(const std::string& tmpdir, const std::string& own_lock) {
  std::string locks;
  FILE* file = fopen("/proc/locks", "r");
  if (file == nullptr) return false;
  char line[512];
  while (fgets(line, sizeof line, file) != nullptr) locks += line;
  fclose(file);
  DIR* directory = opendir(tmpdir.c_str());
  if (directory == nullptr) return false;
  bool found = false;
  for (struct dirent* entry; !found && (entry = readdir(directory)) != nullptr;) {
    std::string name = entry->d_name;
    std::string path = tmpdir + "/" + name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0 || path == own_lock) continue;
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || seconds_now() - status.st_mtime < 100) continue;
    char inode[64];
    snprintf(inode, sizeof inode, ":%lu ", static_cast<unsigned long>(status.st_ino));
    found = locks.find(inode) != std::string::npos;
  }
  closedir(directory);
  return found;
}

// Ages its own lock file so every other run's reclaim scan considers it,
// waits (bounded) until it sees another live run in the same state, then
// checks that none of its files went missing or changed.
int verify_under_sweep(int count) {
  std::string directory = run_directory();
  std::string lock = directory + ".lock";
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 120;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, lock.c_str(), times, 0) != 0) {
    printf("no lock file %s\n", lock.c_str());
    return 1;
  }
  std::string tmpdir = directory.substr(0, directory.rfind('/'));
  bool peer = false;
  time_t give_up = seconds_now() + 3;
  while (!(peer = sees_live_aged_peer(tmpdir, lock)) && seconds_now() < give_up) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  int lost = 0;
  for (int k = 0; k < count; ++k) {
    std::string path = directory + "/data/f" + std::to_string(k);
    std::string content;
    FILE* file = fopen(path.c_str(), "rb");
    if (file != nullptr) {
      char buffer[4096];
      size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
      fclose(file);
    }
    if (content != sweep_content(k)) {
      printf("lost %s\n", path.c_str());
      ++lost;
    }
  }
  if (access(lock.c_str(), F_OK) != 0) {
    printf("lost the lock file\n");
    ++lost;
  }
  printf("verified %d peer=%d\n", count - lost, peer ? 1 : 0);
  return lost == 0 ? 0 : 1;
}

// ------------------------------------------------------------ record

// The file every received signal is appended to, one line each. One write
// per line on an O_APPEND descriptor: lines of the handler, of the main
// flow and of a grandchild never interleave.
int record_fd = -1;
volatile sig_atomic_t stop_received;

void append_record(const char* text, size_t length) { (void)!write(record_fd, text, length); }

// Async-signal-safe: no stdio in the handler.
void record_signal(int signal_number) {
  int saved_errno = errno;
  char line[16];
  char digits[8];
  int count = 0;
  for (int n = signal_number; n > 0 || count == 0; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
  size_t length = 0;
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  append_record(line, length);
  if (signal_number == SIGTERM || signal_number == SIGINT) stop_received = 1;
  errno = saved_errno;
}

// Every signal a launcher might pass on, and the ones it must not; the
// program's own faults (SEGV, BUS, FPE, ILL) stay with the sanitizers.
sigset_t recorded_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGCHLD, SIGCONT, SIGTSTP,
                SIGTTIN, SIGTTOU, SIGWINCH, SIGPWR, SIGSYS}) {
    sigaddset(&set, s);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

// What the program started with: "ignored N" for each stop signal or
// SIGHUP the caller left ignored, "blocked N" for every signal held.
void record_start_state() {
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    struct sigaction action;
    sigaction(s, nullptr, &action);
    if (action.sa_handler == SIG_IGN) dprintf(record_fd, "ignored %d\n", s);
  }
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int s = 1; s <= SIGRTMAX; ++s) {
    if (sigismember(&blocked, s) == 1) dprintf(record_fd, "blocked %d\n", s);
  }
}

double monotonic_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A grandchild that outlives its parent: it is re-parented to whoever
// reaps orphans here, records that parent, and ends, leaving a zombie
// unless that reaper collects it; or, lingering, waits until it is killed.
void start_orphan(bool linger) {
  pid_t middle = fork();
  if (middle != 0) {
    if (middle > 0) waitpid(middle, nullptr, 0);
    return;
  }
  pid_t own_parent = getpid();
  if (fork() == 0) {
    while (getppid() == own_parent) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    dprintf(record_fd, "orphan parent=%d\n", static_cast<int>(getppid()));
    if (linger) {
      for (;;) pause();
    }
    _exit(0);
  }
  _exit(0);
}

// record READY_FD FILE SAVE_SECONDS [orphan|lingering-orphan]: records its
// start state and every signal, and on SIGTERM or SIGINT "saves" for
// SAVE_SECONDS, writes "saved" and exits 0. A signal the caller left
// ignored stays ignored.
enum class Orphan { kNone, kEnding, kLingering };
int record_until_stopped(const char* ready_fd, const char* file, double save_seconds, Orphan orphan) {
  record_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (record_fd < 0) return 66;
  record_start_state();
  // Before the handlers: its SIGCHLD is no record.
  if (orphan != Orphan::kNone) start_orphan(orphan == Orphan::kLingering);
  sigset_t recorded = recorded_signals();
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, &recorded, &waiting);  // no signal between the check and the wait
  for (int s = 1; s <= SIGRTMAX; ++s) {
    if (sigismember(&recorded, s) != 1) continue;
    struct sigaction action;
    sigaction(s, nullptr, &action);
    if (action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = record_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(s, &action, nullptr);
    sigdelset(&waiting, s);
  }
  signal_ready(ready_fd);
  while (!stop_received) sigsuspend(&waiting);
  sigprocmask(SIG_SETMASK, &waiting, nullptr);  // signals during the save are recorded too
  const double end = monotonic_seconds() + save_seconds;
  for (double left; (left = end - monotonic_seconds()) > 0;) {
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(left);
    pause.tv_nsec = static_cast<long>((left - static_cast<double>(pause.tv_sec)) * 1e9);
    nanosleep(&pause, nullptr);  // a signal cuts it short: the loop measures again
  }
  append_record("saved\n", 6);
  return 0;
}

// ------------------------------------------------------ detached reader

// Writes text to path whole: a reader sees the file complete or not at all.
bool write_whole_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".part";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written && rename(temporary.c_str(), path.c_str()) == 0;
}

// detach-reader NAME GO_FIFO RESULT: starts a helper in a session of its
// own that keeps every inherited descriptor (the run's lock among them),
// writes its pid to RESULT.pid before this program ends, waits until
// something writes to GO_FIFO and closes it, then reads the application
// file NAME and writes "read <content>" or "failed <reason>" to RESULT.
int detach_reader(const std::string& name, const char* go_fifo, const std::string& result) {
  std::string path = run_directory() + "/" + name;
  pid_t middle = fork();
  if (middle < 0) return 66;
  if (middle == 0) {
    setsid();
    pid_t helper = fork();
    if (helper == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
      int go = open(go_fifo, O_RDONLY);
      char buffer[256];
      while (go >= 0 && read(go, buffer, sizeof buffer) > 0) {
      }
      std::string content;
      int fd = open(path.c_str(), O_RDONLY);
      int error = errno;
      for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<size_t>(got));
      }
      write_whole_file(result, fd >= 0 ? "read " + content : std::string("failed ") + strerror(error));
      _exit(0);
    }
    _exit(helper > 0 && write_whole_file(result + ".pid", std::to_string(helper)) ? 0 : 1);
  }
  int status = 0;
  waitpid(middle, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 67;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const char* mode = argv[1];
  if (strcmp(mode, "print") == 0) return print_invocation(argc, argv);
  if (strcmp(mode, "exit") == 0 && argc > 2) return atoi(argv[2]);
  if (strcmp(mode, "raise") == 0 && argc > 2) {
    signal(atoi(argv[2]), SIG_DFL);
    raise(atoi(argv[2]));
    return 65;
  }
  if (strcmp(mode, "hold") == 0 && argc > 2) {  // hold READY_FD
    signal_ready(argv[2]);
    wait_forever();
  }
  if (strcmp(mode, "ignore-term") == 0 && argc > 2) {  // ignore-term READY_FD
    signal(SIGTERM, SIG_IGN);
    signal_ready(argv[2]);
    wait_forever();
  }
  if (strcmp(mode, "exit-on-int") == 0 && argc > 3) {  // exit-on-int READY_FD CODE
    exit_code_on_interrupt = atoi(argv[3]);
    signal(SIGINT, exit_after_a_second);
    signal_ready(argv[2]);
    wait_forever();
  }
  if (strcmp(mode, "stop-parent-then-exit") == 0 && argc > 2) {
    kill(getppid(), SIGTERM);
    return atoi(argv[2]);
  }
  if (strcmp(mode, "modes") == 0) return print_modes(argc, argv);  // modes [REL...]
  if (strcmp(mode, "exit-on-usr1") == 0 && argc > 3) {  // exit-on-usr1 READY_FD CODE
    exit_code_on_usr1 = atoi(argv[3]);
    signal(SIGUSR1, exit_on_usr1);
    signal_ready(argv[2]);
    wait_forever();
  }
  if (strcmp(mode, "verify-under-sweep") == 0 && argc > 2) return verify_under_sweep(atoi(argv[2]));
  if (strcmp(mode, "lock-subdir") == 0 && argc > 2) {  // lock-subdir NAME, beside the program
    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return 66;
    exe[length] = '\0';
    *strrchr(exe, '/') = '\0';
    std::string path = std::string(exe) + "/" + argv[2];
    return chmod(path.c_str(), 0500) == 0 ? 0 : 67;
  }
  if (strcmp(mode, "dispositions") == 0) {  // what the program starts with
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD};
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int s : signals) {
      struct sigaction action;
      sigaction(s, nullptr, &action);
      printf("%d %s%s\n", s, action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignored" : "handled",
             sigismember(&blocked, s) ? " blocked" : "");
    }
    return 0;
  }
  if (strcmp(mode, "record") == 0 && argc > 4) {  // record READY_FD FILE SAVE_SECONDS [orphan]
    Orphan orphan = Orphan::kNone;
    if (argc > 5 && strcmp(argv[5], "orphan") == 0) orphan = Orphan::kEnding;
    if (argc > 5 && strcmp(argv[5], "lingering-orphan") == 0) orphan = Orphan::kLingering;
    return record_until_stopped(argv[2], argv[3], atof(argv[4]), orphan);
  }
  if (strcmp(mode, "detach-reader") == 0 && argc > 4) return detach_reader(argv[2], argv[3], argv[4]);
  return 64;
}
