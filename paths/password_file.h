// The home directory of a user, read from the password file itself: the
// launcher is linked statically, where the C library's lookup would need
// its shared name-service modules. A user known only to a directory
// service has no entry here.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The file read; tests point it elsewhere.
extern const char* password_file_path;

// Calls visit on each line of the file at path, [line, end) without its
// newline, until it returns true: 1 when one did, 0 when none did, -1 when
// the file cannot be read. A line longer than the read buffer is skipped
// whole.
int find_line(const char* path, bool (*visit)(const char* line, const char* end, void* context), void* context);

// The fields of a line split at ':', at most `count`: their starts in
// fields, the end of each at the next field's start minus one, the last at
// end. How many there are.
size_t split_fields(const char* line, const char* end, const char** fields, size_t count);

// The decimal number that is all of [text, end), or -1.
long long decimal_field(const char* text, const char* end);

// Copies the home directory of the first entry for uid into out (NUL
// ended) and returns true; false when the file cannot be read, has no
// entry for uid, or the directory does not fit. A line longer than the
// read buffer is skipped whole.
bool home_of_user(uid_t uid, char* out, size_t capacity);
