// The home directory of a user, read from the password file itself: the
// launcher is linked statically, where the C library's lookup would need
// its shared name-service modules. A user known only to a directory
// service has no entry here.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The file read; tests point it elsewhere.
extern const char* password_file_path;

// Copies the home directory of the first entry for uid into out (NUL
// ended) and returns true; false when the file cannot be read, has no
// entry for uid, or the directory does not fit. A line longer than the
// read buffer is skipped whole.
bool home_of_user(uid_t uid, char* out, size_t capacity);
