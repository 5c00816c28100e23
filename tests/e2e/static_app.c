/* A program that needs nothing but the kernel, for launchers run where
 * nothing else is: prints the path it runs from and its arguments, one a
 * line, and exits with the number of its arguments. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) return 100;
  self[length] = '\0';
  printf("exe %s\n", self);
  for (int i = 1; i < argc; ++i) printf("arg %s\n", argv[i]);
  return argc - 1;
}
