/* A program of the machine's own on a machine without glibc, built with
 * musl-gcc and linked against musl's loader: what an application starts
 * there. It shows what reached it, so that a test sees whether anything
 * of the launcher's leaked into it: its arguments, argv[0] first, and the
 * variables whose names begin with LD_; then it exits 0. */
#include <stdio.h>
#include <string.h>

extern char** environ;

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) printf("argv %s\n", argv[i]);
  for (char** variable = environ; *variable != NULL; ++variable) {
    if (strncmp(*variable, "LD_", 3) == 0) printf("env %s\n", *variable);
  }
  return 0;
}
