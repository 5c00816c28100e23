// The home directory of a user, read from the password file itself: the
// launcher is linked statically, where the C library's lookup would need
// its shared name-service modules. A user known only to a directory
// service has no entry here. The line reader and the id field below are
// shared with the group rule (group_members.h) and the id maps.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The file read; tests point it elsewhere.
extern const char* password_file_path;

// What a reader does with a line longer than its buffer: passes over it
// whole, or stops there.
enum class LongLines { kSkip, kStop };

// How a read of lines ended: a visit returned true, the file ended, a read
// failed (errno says why), or a line was too long for the buffer (only
// with LongLines::kStop).
enum class LinesRead { kStopped, kEnded, kUnreadable, kLineTooLong };

// Calls visit on each line of the open file fd, from its start, with
// [line, end) the line without its newline, until a visit returns true.
// The last line may lack its newline. One fixed buffer, shared by every
// read: a visit must not start another read.
LinesRead read_lines(int fd, LongLines long_lines, bool (*visit)(const char* line, const char* end, void* context),
                     void* context);

// read_lines of the file at path, long lines passed over: 1 when a visit
// returned true, 0 when none did, -1 when the file cannot be read.
int find_line(const char* path, bool (*visit)(const char* line, const char* end, void* context), void* context);

// The fields of a line split at ':', at most `count`: their starts in
// fields, the end of each at the next field's start minus one, the last at
// end. How many there are.
size_t split_fields(const char* line, const char* end, const char** fields, size_t count);

// The decimal number that is all of [text, end), or -1.
long long decimal_field(const char* text, const char* end);

// A user or group id as the account files and the id maps write it: digits
// only, at least one, leading zeros allowed (the C library reads "0100" as
// 100, so that is the id a zero-led field names), and at most 4294967295.
// False, *id unchanged, for anything else: a sign, a blank, an empty field,
// a value wider than 32 bits.
bool id_field(const char* text, const char* end, uint32_t* id);

// Copies the home directory of the first entry for uid into out (NUL
// ended) and returns true; false when the file cannot be read, has no
// entry for uid, or the directory does not fit. A line longer than the
// read buffer is skipped whole.
bool home_of_user(uid_t uid, char* out, size_t capacity);
