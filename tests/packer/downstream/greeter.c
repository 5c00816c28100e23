/* Prints its note, found next to its own executable, and its arguments. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) return 10;
  self[length] = '\0';
  char note[PATH_MAX + 32];
  snprintf(note, sizeof note, "%s/../share/note.txt", dirname(self));
  FILE* file = fopen(note, "r");
  if (file == NULL) return 11;
  char line[128];
  while (fgets(line, sizeof line, file)) fputs(line, stdout);
  fclose(file);
  for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
  return 5;
}
