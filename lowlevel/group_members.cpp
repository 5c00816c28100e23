#include "lowlevel/group_members.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "lowlevel/id_maps.h"
#include "lowlevel/password_file.h"

const char* group_file_path = "/etc/group";

namespace {

// A user name: at most this many bytes; a user with a longer one has no
// private group here.
constexpr size_t kNameCapacity = 256;
// "name:password:uid:gid:gecos:home:shell"
constexpr size_t kPasswordFields = 7;
// "name:password:gid:member,member"
constexpr size_t kGroupFields = 4;

// What some readers skip before a line's first field.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Whether [line, end) is a whole entry of exactly `count` fields, their
// starts in fields (which has room for count + 1). Refused, rather than
// passed over: lines with more or fewer fields, which one C library or
// another reads as an entry all the same (the last field taking the rest,
// or the missing ones empty); compat lines ("+", "+name", "-name"), which
// bring in entries from elsewhere; a name led by a blank, which the C
// library skips, reading " alice" as "alice"; and a NUL byte, where the C
// library's reading of a line ends and ours would not. A line led by '#'
// is an entry like any other: not every C library takes it for a comment,
// so one that names the group counts as a second line for it.
bool entry_fields(const char* line, const char* end, const char** fields, size_t count) {
  if (memchr(line, '\0', static_cast<size_t>(end - line)) != nullptr) return false;
  if (split_fields(line, end, fields, count + 1) != count) return false;
  if (fields[1] - 1 == line) return false;  // no name
  return line[0] != '+' && line[0] != '-' && !is_blank(line[0]);
}

bool same_name(const char* text, const char* end, const char* name, size_t length) {
  return static_cast<size_t>(end - text) == length && memcmp(text, name, length) == 0;
}

// A visit stops a read only to refuse: the file is not clean, or the
// answer is already no. A read that ends is one that found nothing wrong.
constexpr bool kRefuse = true;
constexpr bool kReadOn = false;

// What the password file says of uid and gid.
struct PasswordScan {
  uid_t uid;
  gid_t gid;
  size_t entries_of_user;   // entries for uid
  size_t entries_in_group;  // entries whose group is gid
  gid_t user_gid;           // the group of uid's entry
  char name[kNameCapacity];
  size_t name_length;
  size_t entries_named;  // entries with uid's name, counted in a second read
};

// The fields of a password line, its ids in uid and gid; false when it is
// not a whole entry.
bool password_entry(const char* line, const char* end, const char** fields, uint32_t* uid, uint32_t* gid) {
  return entry_fields(line, end, fields, kPasswordFields) && id_field(fields[2], fields[3] - 1, uid) &&
         id_field(fields[3], fields[4] - 1, gid);
}

// The first read: every line whole, uid's one entry and its name, and who
// else has gid as their group.
bool visit_password_line(const char* line, const char* end, void* context) {
  auto* scan = static_cast<PasswordScan*>(context);
  if (line == end) return kReadOn;
  const char* fields[kPasswordFields + 1];
  uint32_t uid, gid;
  if (!password_entry(line, end, fields, &uid, &gid)) return kRefuse;
  if (gid == scan->gid && ++scan->entries_in_group > 1) return kRefuse;
  if (uid != scan->uid) return kReadOn;
  if (++scan->entries_of_user > 1) return kRefuse;
  const size_t length = static_cast<size_t>(fields[1] - 1 - fields[0]);
  if (length >= sizeof scan->name) return kRefuse;
  memcpy(scan->name, fields[0], length);
  scan->name[length] = '\0';
  scan->name_length = length;
  scan->user_gid = gid;
  return kReadOn;
}

// The second read, once uid's name is known: no other entry has it.
bool visit_password_name(const char* line, const char* end, void* context) {
  auto* scan = static_cast<PasswordScan*>(context);
  if (line == end) return kReadOn;
  const char* fields[kPasswordFields + 1];
  uint32_t uid, gid;
  if (!password_entry(line, end, fields, &uid, &gid)) return kRefuse;
  if (same_name(fields[0], fields[1] - 1, scan->name, scan->name_length) && ++scan->entries_named > 1) {
    return kRefuse;
  }
  return kReadOn;
}

// Whether the password file, read twice through one descriptor so that both
// reads see the same file, makes gid uid's own group and no one else's.
bool read_user(PasswordScan* scan) {
  int fd = open(password_file_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool own = read_lines(fd, LongLines::kStop, visit_password_line, scan) == LinesRead::kEnded &&
             scan->entries_of_user == 1 && scan->user_gid == scan->gid;
  own = own && read_lines(fd, LongLines::kStop, visit_password_name, scan) == LinesRead::kEnded;
  close(fd);
  return own;
}

// What the group file says of gid and the user's name.
struct GroupScan {
  gid_t gid;
  const char* user;
  size_t user_length;
  size_t lines_of_group;  // lines for gid
  size_t lines_named;     // lines with the user's name
};

// Whether the member list [members, end) is empty or names the user alone.
bool names_only_user(const char* members, const char* end, const GroupScan& scan) {
  for (const char* member = members; member < end;) {
    const char* comma = static_cast<const char*>(memchr(member, ',', static_cast<size_t>(end - member)));
    const char* member_end = comma != nullptr ? comma : end;
    if (!same_name(member, member_end, scan.user, scan.user_length)) return false;
    member = member_end + 1;
  }
  return true;
}

bool visit_group_line(const char* line, const char* end, void* context) {
  auto* scan = static_cast<GroupScan*>(context);
  if (line == end) return kReadOn;
  const char* fields[kGroupFields + 1];
  uint32_t gid;
  if (!entry_fields(line, end, fields, kGroupFields) || !id_field(fields[2], fields[3] - 1, &gid)) {
    return kRefuse;
  }
  const bool named = same_name(fields[0], fields[1] - 1, scan->user, scan->user_length);
  if (named && ++scan->lines_named > 1) return kRefuse;
  if (gid != scan->gid) return kReadOn;
  if (++scan->lines_of_group > 1 || !named || !names_only_user(fields[3], end, *scan)) return kRefuse;
  return kReadOn;
}

// Whether the group file has gid's one line, named for the user, with no
// other member.
bool group_line_is_users(gid_t gid, const PasswordScan& user) {
  int fd = open(group_file_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  GroupScan scan = {gid, user.name, user.name_length, 0, 0};
  const LinesRead read = read_lines(fd, LongLines::kStop, visit_group_line, &scan);
  close(fd);
  return read == LinesRead::kEnded && scan.lines_of_group == 1;
}

}  // namespace

bool group_is_private_to(gid_t gid, uid_t uid, gid_t primary_gid) {
  if (gid != primary_gid || !ids_are_the_files_ids()) return false;
  PasswordScan user = {};
  user.uid = uid;
  user.gid = gid;
  return read_user(&user) && group_line_is_users(gid, user);
}
