// Reports what the own-path functions give, for self_path_test.
// Usage: self_path_probe [NEW_PATH]. With NEW_PATH the probe moves its own
// file there between the first and the later requests.
#include <stdio.h>
#include <string.h>

#include "lowlevel/self_path.h"

int main(int argc, char** argv) {
  const char* first = get_self_path(false);
  if (first == nullptr) return 3;
  char first_text[kPathBufferSize + 1];
  strcpy(first_text, first);
  if (argc > 1 && rename(first, argv[1]) != 0) return 4;
  const char* second = get_self_path(false);
  const char* loaded = load_self_exe_path();
  const char* resolved = get_self_path(true);
  printf("first=%s\nsecond=%s\nsame_pointer=%d\nloaded=%s\nresolved=%s\n", first_text, second,
         first == second, loaded, resolved != nullptr ? resolved : "(failed)");
  return 0;
}
