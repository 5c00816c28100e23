// A stand-in for a packaged program whose behaviour the first argument
// chooses. Synchronisation with the test goes through an inherited pipe.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
    const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGCHLD};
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
  return 64;
}
