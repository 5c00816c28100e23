#include "paths/group_members.h"

#include <string.h>

#include "paths/password_file.h"

const char* group_file_path = "/etc/group";

namespace {

// A user name: at most this many bytes; longer ones are never matched.
constexpr size_t kNameCapacity = 256;

struct PasswordSearch {
  gid_t gid;
  uid_t uid;
  char name[kNameCapacity];
  bool found_user;
  bool shared;  // another entry has gid as its group
};

// "name:password:uid:gid:...": notes uid's name, and whether any other
// entry's group is gid. Stops only when the group is shared.
bool visit_password_line(const char* line, const char* end, void* context) {
  auto* search = static_cast<PasswordSearch*>(context);
  const char* fields[5];
  if (split_fields(line, end, fields, 5) < 5) return false;
  const long long uid = decimal_field(fields[2], fields[3] - 1);
  const long long gid = decimal_field(fields[3], fields[4] - 1);
  if (uid == static_cast<long long>(search->uid)) {
    if (!search->found_user) {
      const size_t length = static_cast<size_t>(fields[1] - 1 - fields[0]);
      if (length < sizeof search->name) {
        memcpy(search->name, fields[0], length);
        search->name[length] = '\0';
        search->found_user = true;
      }
    }
    return false;
  }
  search->shared = gid == static_cast<long long>(search->gid);
  return search->shared;
}

struct GroupSearch {
  gid_t gid;
  const char* user;
  bool others;  // the group's line names another member
};

// "name:password:gid:member,member": whether gid's line names anyone but
// the user. Stops at gid's line.
bool visit_group_line(const char* line, const char* end, void* context) {
  auto* search = static_cast<GroupSearch*>(context);
  const char* fields[4];
  if (split_fields(line, end, fields, 4) < 4) return false;
  if (decimal_field(fields[2], fields[3] - 1) != static_cast<long long>(search->gid)) return false;
  const size_t user_length = strlen(search->user);
  for (const char* member = fields[3]; member < end;) {
    const char* comma = static_cast<const char*>(memchr(member, ',', static_cast<size_t>(end - member)));
    const char* member_end = comma != nullptr ? comma : end;
    const size_t length = static_cast<size_t>(member_end - member);
    if (length > 0 && (length != user_length || memcmp(member, search->user, length) != 0)) search->others = true;
    member = member_end + 1;
  }
  return true;
}

}  // namespace

bool group_is_private_to(gid_t gid, uid_t uid, gid_t primary_gid) {
  if (gid != primary_gid) return false;
  PasswordSearch password = {gid, uid, {}, false, false};
  if (find_line(password_file_path, visit_password_line, &password) != 0 || !password.found_user) return false;
  GroupSearch group = {gid, password.name, false};
  return find_line(group_file_path, visit_group_line, &group) >= 0 && !group.others;
}
