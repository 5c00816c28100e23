/* Prints its note, found next to its own executable, its library's
 * greeting, the variable its launcher was packed with, and its arguments:
 * the packed words first. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char* greeting(void);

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
  const char* variable = getenv("GREETER_STYLE");
  printf("%s (%s)\n", greeting(), variable != NULL ? variable : "no style");
  for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
  return 5;
}
