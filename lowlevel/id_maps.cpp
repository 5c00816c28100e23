/*
 * Reads the kernel's id map files to answer questions about the process's user namespace. Each
 * question about a map hands a small visitor to read_map, which parses the lines one by one; the
 * visitor notes its finding in a struct or flag owned by the caller and returns true once later
 * lines cannot change the answer. What a missing or unreadable map means is settled by the caller,
 * as the answer differs by question. overflow_uid stands apart and reads a single number itself.
 */
#include "lowlevel/id_maps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "lowlevel/password_file.h"

const char* uid_map_path = "/proc/self/uid_map";
const char* gid_map_path = "/proc/self/gid_map";

namespace {

struct MapLine {
  uint32_t inside;
  uint32_t outside;
  uint32_t count;
};

// "inside outside count", each number after blanks, as the kernel writes
// them ("%10u %10u %10u"); false for anything else on the line.
bool parse_map_line(const char* line, const char* end, MapLine* parsed) {
  uint32_t* numbers[] = {&parsed->inside, &parsed->outside, &parsed->count};
  const char* at = line;
  for (uint32_t* number : numbers) {
    const char* start = at;
    while (start < end && *start == ' ') ++start;
    const char* digits_end = start;
    while (digits_end < end && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
    // An empty run of digits fails here, so a tab, a sign or a missing third number makes the
    // whole line malformed.
    if (!id_field(start, digits_end, number)) return false;
    at = digits_end;
  }
  return at == end;
}

struct MapVisit {
  bool (*visit)(const MapLine& line, void* context);
  void* context;
  // Kept apart from the read's result, because stopping at a bad line and stopping with an answer
  // both come back as kStopped.
  bool malformed;
};

bool visit_map_line(const char* line, const char* end, void* context) {
  auto* map = static_cast<MapVisit*>(context);
  MapLine parsed;
  if (!parse_map_line(line, end, &parsed)) {
    map->malformed = true;
    return true;
  }
  return map->visit(parsed, map->context);
}

enum class MapRead { kRead, kMissing, kUnreadable };

// Calls visit on each line of the map at path until it returns true. A map
// with a line that is not three numbers is unreadable.
MapRead read_map(const char* path, bool (*visit)(const MapLine& line, void* context), void* context) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Only ENOENT means there is no map; any other failure, such as EACCES, must not pass for a
  // kernel without user namespaces.
  if (fd < 0) return errno == ENOENT ? MapRead::kMissing : MapRead::kUnreadable;
  MapVisit map = {visit, context, false};
  const LinesRead read = read_lines(fd, LongLines::kStop, visit_map_line, &map);
  close(fd);
  if (map.malformed || (read != LinesRead::kStopped && read != LinesRead::kEnded)) return MapRead::kUnreadable;
  return MapRead::kRead;
}

struct Identity {
  bool lines;        // the map has one
  bool only_itself;  // every line so far maps its ids to themselves
};

bool note_identity(const MapLine& line, void* context) {
  auto* identity = static_cast<Identity*>(context);
  identity->lines = true;
  // Plain assignment is enough: the first line that differs ends the read, so no later line can
  // turn this back to true.
  identity->only_itself = line.inside == line.outside;
  return !identity->only_itself;
}

bool map_is_identity(const char* path) {
  Identity identity = {false, true};
  switch (read_map(path, note_identity, &identity)) {
    case MapRead::kMissing: return true;
    case MapRead::kUnreadable: return false;
    // A map without lines leaves only_itself at its starting value of true, hence the check of
    // lines as well.
    case MapRead::kRead: return identity.lines && identity.only_itself;
  }
  return false;
}

// A range of unsigned ids holds 0 only if it starts there: "0 0 1" gives true, "0 100000 65536"
// false.
bool holds_parent_root(const MapLine& line, void* context) {
  *static_cast<bool*>(context) = line.outside == 0 && line.count > 0;
  return *static_cast<bool*>(context);
}

}  // namespace

bool ids_are_the_files_ids() { return map_is_identity(uid_map_path) && map_is_identity(gid_map_path); }

bool parent_root_is_mapped() {
  bool mapped = false;
  return read_map(uid_map_path, holds_parent_root, &mapped) != MapRead::kRead || mapped;
}

namespace {

struct Initial {
  int lines;
  bool whole;  // the first line maps every id to itself
};

bool note_initial(const MapLine& line, void* context) {
  auto* initial = static_cast<Initial*>(context);
  if (++initial->lines == 1) initial->whole = line.inside == 0 && line.outside == 0 && line.count == UINT32_MAX;
  // A second line already rules out the initial map, so the read ends there.
  return initial->lines > 1;
}

}  // namespace

bool in_child_user_namespace() {
  Initial initial = {0, false};
  switch (read_map(uid_map_path, note_initial, &initial)) {
    case MapRead::kMissing: return false;
    case MapRead::kUnreadable: return true;
    case MapRead::kRead: return !(initial.lines == 1 && initial.whole);
  }
  return true;
}

uid_t overflow_uid() {
  char text[16];
  uint32_t uid = 65534;
  int fd = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    uint32_t read_uid;
    // The trailing newline has to go first, since id_field refuses "65534\n"; a failed or empty
    // read leaves the default in place.
    const char* end = text + (got > 0 ? got : 0);
    while (end > text && end[-1] == '\n') --end;
    if (got > 0 && id_field(text, end, &read_uid)) uid = read_uid;
  }
  return uid;
}
