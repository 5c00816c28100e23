/*
 * Reads line-based text files through one fixed buffer, without allocating, and looks up a user's
 * home directory with it. home_of_user passes a search record through find_line to read_lines,
 * which calls home_in_line on each line until one matches and its home has been copied out. The
 * field helpers work on pointers into the line and never write to it.
 */
#include "lowlevel/password_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

const char* password_file_path = "/etc/passwd";

namespace {

constexpr size_t kLineBufferSize = 8192;
// Each refill moves or overwrites these bytes, so a visit must copy whatever it wants to keep, as
// home_in_line does.
char buffer[kLineBufferSize];

struct HomeSearch {
  uid_t uid;
  char* out;
  size_t capacity;
};

// "name:password:uid:gid:gecos:home:shell": the home of [line, end) when
// its uid is the one searched for.
bool home_in_line(const char* line, const char* end, void* context) {
  const auto* search = static_cast<HomeSearch*>(context);
  const char* fields[7];
  if (split_fields(line, end, fields, 7) < 7) return false;
  // The uid is widened to a positive number, so the -1 of a malformed field cannot match even uid
  // 4294967295.
  if (decimal_field(fields[2], fields[3] - 1) != static_cast<long long>(search->uid)) return false;
  // For "al:x:1000:100::/home/al:/bin/sh" this is 8, and capacity must be at least 9 to leave room
  // for the NUL.
  size_t length = static_cast<size_t>(fields[6] - 1 - fields[5]);
  if (length >= search->capacity) return false;
  memcpy(search->out, fields[5], length);
  search->out[length] = '\0';
  return true;
}

}  // namespace

long long decimal_field(const char* text, const char* end) {
  if (text == end || end - text > 10) return -1;
  long long value = 0;
  for (const char* p = text; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
  }
  return value;
}

bool id_field(const char* text, const char* end, uint32_t* id) {
  if (text == end) return false;
  uint64_t value = 0;
  for (const char* p = text; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after every digit, so value is at most 4294967295 before the next multiplication and
    // cannot wrap, however many digits follow.
    if (value > UINT32_MAX) return false;
  }
  *id = static_cast<uint32_t>(value);
  return true;
}

size_t split_fields(const char* line, const char* end, const char** fields, size_t count) {
  size_t found = 0;
  fields[found++] = line;
  for (const char* p = line; p < end && found < count; ++p) {
    // Once count fields are found the scan stops, and further colons stay inside the last field.
    // An empty line still yields one empty field.
    if (*p == ':') fields[found++] = p + 1;
  }
  return found;
}

bool home_of_user(uid_t uid, char* out, size_t capacity) {
  HomeSearch search = {uid, out, capacity};
  return find_line(password_file_path, home_in_line, &search) == 1;
}

int find_line(const char* path, bool (*visit)(const char* line, const char* end, void* context), void* context) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const LinesRead read = read_lines(fd, LongLines::kSkip, visit, context);
  close(fd);
  if (read == LinesRead::kUnreadable) return -1;
  return read == LinesRead::kStopped ? 1 : 0;
}

LinesRead read_lines(int fd, LongLines long_lines, bool (*visit)(const char* line, const char* end, void* context),
                     void* context) {
  // Rewinding lets a caller read the same descriptor twice.
  if (lseek(fd, 0, SEEK_SET) != 0) return LinesRead::kUnreadable;
  size_t filled = 0;
  bool skipping = false;  // the rest of a line too long for the buffer
  for (;;) {
    ssize_t got = read(fd, buffer + filled, sizeof buffer - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LinesRead::kUnreadable;
    const bool at_end = got == 0;
    filled += static_cast<size_t>(got);
    const char* start = buffer;
    const char* limit = buffer + filled;
    for (;;) {
      const char* newline = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(limit - start)));
      if (newline == nullptr) break;
      if (!skipping && visit(start, newline, context)) return LinesRead::kStopped;
      skipping = false;
      start = newline + 1;
    }
    if (at_end) {
      // The last line may lack its newline.
      if (!skipping && start < limit && visit(start, limit, context)) return LinesRead::kStopped;
      return LinesRead::kEnded;
    }
    size_t kept = static_cast<size_t>(limit - start);
    // No newline in a full buffer: the line has at least 8192 bytes before its end. The buffer
    // must be emptied before going on, as a read of 0 bytes would look like the end of the file.
    if (kept == sizeof buffer) {
      if (long_lines == LongLines::kStop) return LinesRead::kLineTooLong;
      skipping = true;
      kept = 0;
    }
    // The unfinished line moves to the front and the next read appends to it; the two ranges may
    // overlap, which memcpy would not allow.
    memmove(buffer, start, kept);
    filled = kept;
  }
}
