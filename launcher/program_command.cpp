/*
 * Builds the argument vector and sets the variables the program starts with, from the packed words
 * and the caller's arguments. Expanded words lie end to end in one static buffer, and both the
 * vector and the environment point into it, so the text must stay in place while they are in use.
 * Variables, argv[0] and packed arguments share its capacity.
 */
#include "launcher/program_command.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/fail.h"
#include "launcher/pack_options.h"
#include "lowlevel/self_path.h"

namespace {

char command_text[kCommandTextCapacity];
size_t command_text_used;

void append(const char* text, size_t length) {
  // Compared with the room left, since adding length to the used count could wrap.
  if (kCommandTextCapacity - command_text_used < length) fail_command_too_long(kCommandTextCapacity);
  memcpy(command_text + command_text_used, text, length);
  command_text_used += length;
}

// The word with {DIR} and {SELF} put in, NUL ended, in command_text.
char* expanded(const char* word, const char* directory) {
  // Text put in is not scanned again: with directory "/tmp/r", "{DIR}/lib" becomes "/tmp/r/lib",
  // and braces in the directory's own name stay.
  char* start = command_text + command_text_used;
  for (const char* at = word; *at != '\0';) {
    if (strncmp(at, "{DIR}", 5) == 0) {
      append(directory, strlen(directory));
      at += 5;
    } else if (strncmp(at, "{SELF}", 6) == 0) {
      append(self_exe_path, strlen(self_exe_path));
      at += 6;
    } else {
      append(at, 1);
      ++at;
    }
  }
  // One byte of the empty string is the NUL that ends the word.
  append("", 1);
  return start;
}

size_t count_words(PackedWords words) {
  size_t count = 0;
  for (uint16_t i = 0; i < words.length; ++i) count += words.text[i] == '\0' ? 1 : 0;
  return count;
}

}  // namespace

char** command_vector;

char** xprogram_command(char** argv, const char* application_directory) {
  command_text_used = 0;
  const PackedWords environment = xlinked_environment();
  for (uint16_t at = 0; at < environment.length; at += static_cast<uint16_t>(strlen(environment.text + at) + 1)) {
    // The value lives in command_text for the rest of the run.
    (void)putenv(expanded(environment.text + at, application_directory));
  }
  const PackedWords words = xlinked_arguments();
  const PackedWords argv0 = xlinked_argv0();
  char* first = argv0.length != 0 ? expanded(argv0.text, application_directory) : self_exe_path;
  if (words.length == 0) {
    // The caller's own vector, its first element replaced: nothing to make.
    static char* empty_vector[] = {nullptr, nullptr};
    // With an empty argv, writing element 0 would overwrite the terminator, so a two-slot vector
    // serves.
    char** vector = argv[0] != nullptr ? argv : empty_vector;
    vector[0] = first;
    return vector;
  }
  size_t given = 0;
  while (argv[given] != nullptr) ++given;
  // With 2 packed words and 3 given, the size is 1 + 2 + 2 + 1 = 6, the last for the null.
  const size_t packed = count_words(words);
  // One vector a run: the caller's arguments are not bounded by any buffer.
  command_vector = static_cast<char**>(malloc((1 + packed + (given > 0 ? given - 1 : 0) + 1) * sizeof(char*)));
  if (command_vector == nullptr) fail_with_errno("Error, couldn't make the program's argument vector", errno);
  char** vector = command_vector;
  size_t out = 0;
  vector[out++] = first;
  for (uint16_t at = 0; at < words.length; at += static_cast<uint16_t>(strlen(words.text + at) + 1)) {
    vector[out++] = expanded(words.text + at, application_directory);
  }
  for (size_t i = 1; i < given; ++i) vector[out++] = argv[i];
  vector[out] = nullptr;
  return vector;
}
