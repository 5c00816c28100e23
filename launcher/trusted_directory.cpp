#include "launcher/trusted_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "paths/bounded_string.h"
#include "paths/group_members.h"
#include "paths/password_file.h"

namespace {

// As many links on one path as the kernel itself follows.
constexpr int kMaxLinks = 40;

// The decimal number at *text after any blanks, *text moved past it; -1
// when there is none. No scanf: it would bring the C library's whole
// number-parsing machinery into every launcher.
long long next_number(const char** text) {
  const char* start = *text;
  while (*start == ' ' || *start == '\t' || *start == '\n') ++start;
  const char* end = start;
  while (*end >= '0' && *end <= '9') ++end;
  *text = end;
  return decimal_field(start, end);
}

// A small file's text, NUL-ended; false when it cannot be read.
bool read_small_file(const char* path, char* text, size_t capacity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = read(fd, text, capacity - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// Outside the initial user namespace, what the parent namespace's root owns
// shows as the overflow uid. The initial namespace maps every id to itself:
// "0 0 4294967295".
bool in_child_user_namespace() {
  static int known = -1;
  if (known < 0) {
    char map[128];
    known = 0;
    if (read_small_file("/proc/self/uid_map", map, sizeof map)) {
      const char* p = map;
      const long long inside = next_number(&p);
      const long long outside = next_number(&p);
      const long long count = next_number(&p);
      known = !(inside == 0 && outside == 0 && count == 4294967295LL);
    }
  }
  return known == 1;
}

// The overflow uid, or the kernel's default.
long long overflow_uid_of_kernel() {
  char text[32];
  const char* p = text;
  long long uid = read_small_file("/proc/sys/kernel/overflowuid", text, sizeof text) ? next_number(&p) : -1;
  return uid >= 0 ? uid : 65534;
}

bool owned_by_root_or_user(const struct stat& status) {
  if (status.st_uid == 0 || status.st_uid == geteuid()) return true;
  static long long overflow_uid = -1;
  if (!in_child_user_namespace()) return false;
  if (overflow_uid < 0) overflow_uid = overflow_uid_of_kernel();
  return static_cast<long long>(status.st_uid) == overflow_uid;
}

// Asked only of directories their group may write into, which are few.
bool group_is_the_users_alone(gid_t gid) { return group_is_private_to(gid, geteuid(), getegid()); }

// The access ACL as the kernel stores it in its extended attribute: a
// 4-byte version, then entries of tag, permissions and id.
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclWrite = 0x02;
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;
constexpr size_t kAclBufferSize = 4096;

// Whether an ACL entry names a user other than this one, or a group other
// than one of this user's alone, and lets it write. An ACL too large to
// read is taken as letting others in.
bool acl_lets_others_write(int fd) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  static unsigned char acl[kAclBufferSize];
  ssize_t size = getxattr(proc_path, "system.posix_acl_access", acl, sizeof acl);
  if (size < 0) return errno == ERANGE;
  for (size_t at = kAclHeaderSize; at + kAclEntrySize <= static_cast<size_t>(size); at += kAclEntrySize) {
    uint16_t tag, permissions;
    uint32_t id;
    memcpy(&tag, acl + at, sizeof tag);
    memcpy(&permissions, acl + at + 2, sizeof permissions);
    memcpy(&id, acl + at + 4, sizeof id);
    if ((permissions & kAclWrite) == 0) continue;
    if (tag == kAclUser && id != geteuid()) return true;
    if (tag == kAclGroup && !group_is_the_users_alone(id)) return true;
  }
  return false;
}

// With an access ACL, the mode's group bits are its mask, which bounds what
// every named user and group may do: without the group's write bit no
// entry lets anyone write, and the ACL need not be read at all.
TrustProblem judge(int fd, const struct stat& status) {
  if (!owned_by_root_or_user(status)) return TrustProblem::kOwner;
  if ((status.st_mode & S_ISVTX) != 0) return TrustProblem::kNone;
  if ((status.st_mode & S_IWOTH) != 0) return TrustProblem::kOthersWrite;
  if ((status.st_mode & S_IWGRP) == 0) return TrustProblem::kNone;
  if (!group_is_the_users_alone(status.st_gid)) return TrustProblem::kGroupWrite;
  if (acl_lets_others_write(fd)) return TrustProblem::kAclWrite;
  return TrustProblem::kNone;
}

// The walk's state: the directory reached, open, and its path.
struct Walk {
  int fd = -1;
  char path[kPathBufferSize];
  TrustVerdict* verdict;
};

// Records the problem with `path` (+ "/" + name) and ends the walk.
bool refuse(Walk& walk, TrustProblem problem, int error, const char* name = nullptr) {
  TrustVerdict* verdict = walk.verdict;
  verdict->problem = problem;
  verdict->error = error;
  (void)str_copy_bounded(verdict->directory, walk.path, sizeof verdict->directory);
  if (name != nullptr) {
    if (strcmp(walk.path, "/") != 0) (void)str_append_bounded(verdict->directory, "/", sizeof verdict->directory);
    (void)str_append_bounded(verdict->directory, name, sizeof verdict->directory);
  }
  return false;
}

// Back at "/", checked once more: a link with an absolute target starts
// over from there.
bool start_at_root(Walk& walk) {
  if (walk.fd >= 0) close(walk.fd);
  (void)str_copy_bounded(walk.path, "/", sizeof walk.path);
  walk.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat status;
  if (walk.fd < 0 || fstat(walk.fd, &status) != 0) return refuse(walk, TrustProblem::kCannotExamine, errno);
  TrustProblem problem = judge(walk.fd, status);
  return problem == TrustProblem::kNone || refuse(walk, problem, 0);
}

void go_up(Walk& walk) {
  char* slash = strrchr(walk.path, '/');
  if (slash == walk.path) {
    if (walk.path[1] == '\0') return;  // "/.." is "/"
    walk.path[1] = '\0';
  } else {
    *slash = '\0';
  }
  int parent = openat(walk.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    close(walk.fd);
    walk.fd = parent;
  }
}

void go_down(Walk& walk, int fd, const char* name) {
  if (strcmp(walk.path, "/") != 0) (void)str_append_bounded(walk.path, "/", sizeof walk.path);
  (void)str_append_bounded(walk.path, name, sizeof walk.path);
  close(walk.fd);
  walk.fd = fd;
}

}  // namespace

void check_trusted_directory(const char* path, TrustVerdict* verdict) {
  verdict->problem = TrustProblem::kNone;
  verdict->error = 0;
  verdict->directory[0] = '\0';
  Walk walk;
  walk.verdict = verdict;
  // What is left to walk; a relative path is walked from "/" through the
  // working directory.
  char pending[kPathBufferSize];
  pending[0] = '\0';
  if (path[0] != '/') {
    if (getcwd(pending, sizeof pending) == nullptr) {
      refuse(walk, TrustProblem::kCannotExamine, errno);
      return;
    }
    (void)str_append_bounded(pending, "/", sizeof pending);
  }
  if (!str_append_bounded(pending, path, sizeof pending)) {
    refuse(walk, TrustProblem::kCannotExamine, ENAMETOOLONG);
    return;
  }
  if (!start_at_root(walk)) return;
  int links = 0;
  const char* rest = pending;
  for (;;) {
    while (*rest == '/') ++rest;
    if (*rest == '\0') break;
    const char* end = strchrnul(rest, '/');
    char name[256];
    size_t length = static_cast<size_t>(end - rest);
    if (length >= sizeof name) {
      refuse(walk, TrustProblem::kCannotExamine, ENAMETOOLONG);
      break;
    }
    memcpy(name, rest, length);
    name[length] = '\0';
    rest = end;
    if (strcmp(name, ".") == 0) continue;
    if (strcmp(name, "..") == 0) {
      go_up(walk);
      continue;
    }
    int fd = openat(walk.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) break;  // the rest is this run's to make
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
      int error = errno;
      if (fd >= 0) close(fd);
      refuse(walk, TrustProblem::kCannotExamine, error, name);
      break;
    }
    if (S_ISLNK(status.st_mode)) {
      // The link's target, then what was left after the link.
      char target[kPathBufferSize];
      ssize_t got = readlinkat(fd, "", target, sizeof target - 1);
      close(fd);
      if (++links > kMaxLinks) {
        refuse(walk, TrustProblem::kTooManyLinks, ELOOP, name);
        break;
      }
      if (got < 0) {
        refuse(walk, TrustProblem::kCannotExamine, errno, name);
        break;
      }
      target[got] = '\0';
      char next[kPathBufferSize];
      if (!str_copy_bounded(next, target, sizeof next) || !str_append_bounded(next, rest, sizeof next)) {
        refuse(walk, TrustProblem::kCannotExamine, ENAMETOOLONG, name);
        break;
      }
      memcpy(pending, next, sizeof pending);
      rest = pending;
      if (target[0] == '/' && !start_at_root(walk)) break;
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      close(fd);
      refuse(walk, TrustProblem::kNotDirectory, ENOTDIR, name);
      break;
    }
    TrustProblem problem = judge(fd, status);
    if (problem != TrustProblem::kNone) {
      close(fd);
      refuse(walk, problem, 0, name);
      break;
    }
    go_down(walk, fd, name);
  }
  if (walk.fd >= 0) close(walk.fd);
}

const char* describe_trust_problem(TrustProblem problem) {
  switch (problem) {
    case TrustProblem::kNone: return "can be trusted";
    case TrustProblem::kCannotExamine: return "cannot be examined";
    case TrustProblem::kNotDirectory: return "is not a directory";
    case TrustProblem::kTooManyLinks: return "is reached through too many symbolic links";
    case TrustProblem::kOwner: return "belongs to another user";
    case TrustProblem::kOthersWrite: return "may be written into by others and is not sticky";
    case TrustProblem::kGroupWrite: return "may be written into by its group, which has other members";
    case TrustProblem::kAclWrite: return "has an access ACL that lets other users or groups write into it";
  }
  return "";
}
