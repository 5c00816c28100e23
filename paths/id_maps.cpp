#include "paths/id_maps.h"

#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

namespace {

// A map holds at most 340 lines of three numbers; more is not read.
constexpr size_t kMapCapacity = 8192;

struct IdMap {
  bool read;               // the file could be read whole
  bool initial;            // "0 0 4294967295": the initial namespace
  bool maps_outside_root;  // some line's outside range holds 0
};

// The decimal number at *text after blanks, *text moved past it; -1 when
// there is none.
long long next_number(const char** text, const char* end) {
  const char* p = *text;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n')) ++p;
  long long value = -1;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = (value < 0 ? 0 : value * 10) + (*p - '0');
    if (value > UINT32_MAX) return -1;
  }
  *text = p;
  return value;
}

IdMap read_map(const char* path) {
  IdMap map = {false, false, false};
  static char text[kMapCapacity];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No such file: a kernel without user namespaces, the initial one.
    map.read = map.initial = true;
    return map;
  }
  ssize_t got = read(fd, text, sizeof text);
  close(fd);
  if (got <= 0 || static_cast<size_t>(got) == sizeof text) return map;
  const char* p = text;
  const char* end = text + got;
  int lines = 0;
  for (;;) {
    const long long inside = next_number(&p, end);
    if (inside < 0) break;
    const long long outside = next_number(&p, end);
    const long long count = next_number(&p, end);
    if (outside < 0 || count < 0) return map;
    if (++lines == 1) map.initial = inside == 0 && outside == 0 && count == 4294967295LL;
    if (outside == 0 && count > 0) map.maps_outside_root = true;
  }
  map.read = lines > 0;
  if (lines != 1) map.initial = false;
  return map;
}

const IdMap& uid_map() {
  static IdMap map;
  static bool known = false;
  if (!known) {
    map = read_map("/proc/self/uid_map");
    known = true;
  }
  return map;
}

}  // namespace

// A map that cannot be read is taken as a child namespace's whose
// parent's root is mapped: nothing owned by the overflow uid passes then.
bool in_child_user_namespace() { return !uid_map().initial; }

bool parent_root_is_mapped() { return !uid_map().read || uid_map().maps_outside_root; }

uid_t overflow_uid() {
  static long long uid = -2;
  if (uid == -2) {
    char text[32];
    uid = -1;
    int fd = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t got = read(fd, text, sizeof text - 1);
      if (got > 0) {
        const char* p = text;
        uid = next_number(&p, text + got);
      }
      close(fd);
    }
    if (uid < 0) uid = 65534;
  }
  return static_cast<uid_t>(uid);
}
