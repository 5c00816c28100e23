// The least time checking a copy of a tree can take when every entry is
// looked at once: one fstatat per entry, relative to the tree's top, in a
// loop with nothing else in it. Prints the fastest of several rounds in
// microseconds an entry.
// Usage: stat_floor TREE [ROUNDS]
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kMaxEntries = 1 << 16 };

static char* paths[kMaxEntries];
static int entries;
static size_t top_length;

static int collect(const char* path, const struct stat* status, int type, struct FTW* walk) {
  (void)status;
  (void)type;
  if (walk->level == 0) return 0;
  if (entries == kMaxEntries) return 1;
  paths[entries++] = strdup(path + top_length + 1);
  return 0;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int rounds = argc > 2 ? atoi(argv[2]) : 200;
  top_length = strlen(argv[1]);
  if (nftw(argv[1], collect, 64, FTW_PHYS) != 0 || entries == 0) return 1;
  int top = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (top < 0) return 1;
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    double start = now_us();
    struct stat status;
    for (int i = 0; i < entries; ++i) {
      if (fstatat(top, paths[i], &status, AT_SYMLINK_NOFOLLOW) != 0) return 1;
    }
    double took = now_us() - start;
    if (took < best) best = took;
  }
  printf("%.4f\n", best / entries);
  return 0;
}
