/* A program linked against a library of its tree and the C library, for an
 * application that carries both and the program loader: prints its argv[0],
 * the path the kernel started, the library's greeting and its arguments. */
#include <stdio.h>
#include <unistd.h>

const char* carried_greeting(void);

int main(int argc, char** argv) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) return 100;
  self[length] = '\0';
  printf("argv0 %s\nexe %s\n%s\n", argv[0], self, carried_greeting());
  for (int i = 1; i < argc; ++i) printf("arg %s\n", argv[i]);
  return 0;
}
