// A stand-in for a packaged program whose behaviour the first argument
// chooses. Synchronisation with the test goes through an inherited pipe.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
