#include "launcher/trusted_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "launcher/signals.h"
#include "lowlevel/bounded_string.h"
#include "lowlevel/expand_spec.h"
#include "lowlevel/group_members.h"
#include "lowlevel/id_maps.h"

namespace {

// As many links on one path as the kernel itself follows.
constexpr int kMaxLinks = 40;
// How often one missing component is made again after it vanished or
// appeared under the walk's hands, before the walk gives up on it.
constexpr int kMaxMakeAttempts = 4;
// Directories one walk may make; a path that needs more is refused.
constexpr int kMaxMadeDirectories = 32;
// A component's name: at most this many bytes and a NUL.
constexpr size_t kNameCapacity = 256;

// ------------------------------------------------------------- owners

bool is_outside_owner(uid_t uid) { return in_child_user_namespace() && uid == overflow_uid(); }

// ------------------------------------------------------------- ACLs

// The access ACL as the kernel stores it in its extended attribute: a
// 4-byte version, then entries of tag, permissions and id.
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclWrite = 0x02;
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;
constexpr size_t kAclBufferSize = 4096;

// The ACL's bytes, through the directory opened for reading or, where it
// cannot be read, through its /proc link; the size, 0 when it has none, or
// -1 with errno. A file system without extended attributes has none.
ssize_t read_access_acl(int fd, unsigned char* acl, size_t capacity) {
  static constexpr char kName[] = "system.posix_acl_access";
  ssize_t size;
  int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable >= 0) {
    size = fgetxattr(readable, kName, acl, capacity);
    close(readable);
  } else {
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    size = getxattr(proc_path, kName, acl, capacity);
  }
  if (size < 0 && (errno == ENODATA || errno == EOPNOTSUPP)) return 0;
  return size;
}

// Whether an ACL entry names a user other than this one, or a group other
// than the user's private one, and lets it write. An ACL too large to read
// lets others in; one that cannot be read is kCannotExamine.
TrustProblem judge_acl(int fd, int* error) {
  static unsigned char acl[kAclBufferSize];
  ssize_t size = read_access_acl(fd, acl, sizeof acl);
  if (size < 0) {
    if (errno == ERANGE) return TrustProblem::kAclWrite;
    *error = errno;
    return TrustProblem::kCannotExamine;
  }
  for (size_t at = kAclHeaderSize; at + kAclEntrySize <= static_cast<size_t>(size); at += kAclEntrySize) {
    uint16_t tag, permissions;
    uint32_t id;
    memcpy(&tag, acl + at, sizeof tag);
    memcpy(&permissions, acl + at + 2, sizeof permissions);
    memcpy(&id, acl + at + 4, sizeof id);
    if ((permissions & kAclWrite) == 0) continue;
    if (tag == kAclUser && id != geteuid()) return TrustProblem::kAclWrite;
    if (tag == kAclGroup && !group_is_private_to(id, geteuid(), getegid())) return TrustProblem::kAclWrite;
  }
  return TrustProblem::kNone;
}

// A directory, open at fd. With an access ACL, the mode's group bits are
// its mask, which bounds what every named user and group may do: without
// the group's write bit no entry lets anyone write, and the ACL need not be
// read at all.
TrustProblem judge(int fd, const struct stat& status, int* error) {
  const mode_t mode = status.st_mode;
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    if (!is_outside_owner(status.st_uid)) return TrustProblem::kOwner;
    // Root of the parent namespace, or anyone else: only the owner may write.
    if (parent_root_is_mapped()) return TrustProblem::kOutsideOwner;
    return (mode & (S_IWGRP | S_IWOTH)) != 0 ? TrustProblem::kOutsideShared : TrustProblem::kNone;
  }
  if ((mode & S_ISVTX) != 0) return TrustProblem::kNone;
  if ((mode & S_IWOTH) != 0) return TrustProblem::kOthersWrite;
  if ((mode & S_IWGRP) == 0) return TrustProblem::kNone;
  if (!group_is_private_to(status.st_gid, geteuid(), getegid())) return TrustProblem::kGroupWrite;
  return judge_acl(fd, error);
}

// A link in the directory whose status is `directory`: that directory
// passed, so only a sticky one lets others make entries in it, and there a
// link is replaceable by whoever owns it.
bool link_is_trusted(const struct stat& directory, const struct stat& link) {
  if ((directory.st_mode & S_ISVTX) == 0 || (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return link.st_uid == geteuid() || link.st_uid == directory.st_uid;
}

// ------------------------------------------------------------- the walk

// The walk's state: the directory reached, open (O_PATH) and judged, its
// status and its canonical path; the directories it made, to remove again
// when it fails.
struct Walk {
  int fd = -1;
  struct stat status;
  char path[kPathBufferSize];
  TrustVerdict* verdict;
  unsigned options;
};

char made_directories[kMaxMadeDirectories][kPathBufferSize];
int made_count;

// path + "/" + name into out; false when it does not fit.
bool join(char* out, const char* path, const char* name) {
  return str_copy_bounded(out, path, kPathBufferSize) &&
         (strcmp(path, "/") == 0 || str_append_bounded(out, "/", kPathBufferSize)) &&
         str_append_bounded(out, name, kPathBufferSize);
}

// Records the problem with the walk's directory (+ "/" + name) and ends
// the walk.
bool refuse(Walk& walk, TrustProblem problem, int error, const char* name = nullptr) {
  TrustVerdict* verdict = walk.verdict;
  verdict->problem = problem;
  verdict->error = error;
  if (name == nullptr || !join(verdict->directory, walk.path, name)) {
    (void)str_copy_bounded(verdict->directory, walk.path, sizeof verdict->directory);
  }
  return false;
}

// Back at "/", judged once more: a link with an absolute target starts
// over from there.
bool start_at_root(Walk& walk) {
  if (walk.fd >= 0) close(walk.fd);
  (void)str_copy_bounded(walk.path, "/", sizeof walk.path);
  walk.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (walk.fd < 0 || fstat(walk.fd, &walk.status) != 0) return refuse(walk, TrustProblem::kCannotExamine, errno);
  int error = 0;
  TrustProblem problem = judge(walk.fd, walk.status, &error);
  return problem == TrustProblem::kNone || refuse(walk, problem, error);
}

// Every directory of the canonical path was judged on the way down, and
// nobody else can move any of them: the parent is the one judged before.
bool go_up(Walk& walk) {
  if (strcmp(walk.path, "/") == 0) return true;  // "/.." is "/"
  int parent = openat(walk.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return refuse(walk, TrustProblem::kCannotExamine, errno, "..");
  struct stat status;
  if (fstat(parent, &status) != 0) {
    int error = errno;
    close(parent);
    return refuse(walk, TrustProblem::kCannotExamine, error, "..");
  }
  char* slash = strrchr(walk.path, '/');
  if (slash == walk.path) {
    walk.path[1] = '\0';
  } else {
    *slash = '\0';
  }
  close(walk.fd);
  walk.fd = parent;
  walk.status = status;
  return true;
}

void go_down(Walk& walk, int fd, const struct stat& status, const char* name) {
  char path[kPathBufferSize];
  (void)join(path, walk.path, name);  // checked to fit before
  memcpy(walk.path, path, sizeof walk.path);
  close(walk.fd);
  walk.fd = fd;
  walk.status = status;
}

// The mode the system gives /tmp: everyone may write, nobody may rename or
// remove what another user made.
constexpr mode_t kSharedTempMode = 01777;

enum class Made { kMade, kAppeared, kFailed };

// Makes name below the walk's directory, mode 0700, or 1777 for a missing
// /tmp, made 0700 first and opened to all only once it is known to be the
// one made, so nothing can be planted in between (fchmod is not reduced by
// the umask, as mkdir's mode is). A stop signal waits until it has its
// mode. The directory made, opened without following links, must be this
// user's and nobody else's to write into.
Made make_component(Walk& walk, const char* name, int* fd, struct stat* status) {
  char path[kPathBufferSize];
  if (!join(path, walk.path, name)) {
    refuse(walk, TrustProblem::kCannotExamine, ENAMETOOLONG, name);
    return Made::kFailed;
  }
  if (made_count == kMaxMadeDirectories) {
    refuse(walk, TrustProblem::kCannotMake, EMLINK, name);
    return Made::kFailed;
  }
  const bool shared = (walk.options & kMakeSharedTmp) != 0 && strcmp(path, kDefaultTempDirectory) == 0;
  sigset_t previous;
  block_handled_signals(&previous);
  Made result = Made::kMade;
  if (mkdirat(walk.fd, name, 0700) != 0) {
    result = errno == EEXIST ? Made::kAppeared : Made::kFailed;
    if (result == Made::kFailed) refuse(walk, TrustProblem::kCannotMake, errno, name);
    restore_signal_mask(&previous);
    return result;
  }
  memcpy(made_directories[made_count++], path, sizeof path);
  *fd = openat(walk.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = errno;
  bool ours = *fd >= 0 && fstat(*fd, status) == 0 && S_ISDIR(status->st_mode) && status->st_uid == geteuid() &&
              (status->st_mode & 0077) == 0;
  if (ours && shared && fchmod(*fd, kSharedTempMode) != 0) {
    error = errno;
    ours = false;
  }
  if (ours && shared) ours = fstat(*fd, status) == 0;
  restore_signal_mask(&previous);
  if (!ours) {
    if (*fd >= 0) close(*fd);
    refuse(walk, TrustProblem::kCannotMake, error != 0 ? error : EEXIST, name);
    return Made::kFailed;
  }
  return Made::kMade;
}

// Removes what the walk made, innermost first. Each is this user's, below
// directories nobody else can change; one that is not empty stays.
void remove_made_directories() {
  while (made_count > 0) (void)rmdir(made_directories[--made_count]);
}

// One component below the walk's directory: true when the walk goes on;
// a link leaves its target, then what followed it, in `pending`.
bool step(Walk& walk, const char* name, bool last, char* pending, const char** rest, int* links) {
  int fd = -1;
  struct stat status;
  for (int attempt = 0;; ++attempt) {
    fd = openat(walk.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) break;
    if ((walk.options & kMakeMissing) == 0) return refuse(walk, TrustProblem::kMissing, ENOENT, name);
    if (attempt == kMaxMakeAttempts) return refuse(walk, TrustProblem::kCannotMake, EAGAIN, name);
    Made made = make_component(walk, name, &fd, &status);
    if (made == Made::kFailed) return false;
    if (made == Made::kMade) {
      go_down(walk, fd, status, name);
      return true;
    }
    // kAppeared: someone made it first; it is judged like any other.
  }
  if (fd < 0 || fstat(fd, &status) != 0) {
    int error = errno;
    if (fd >= 0) close(fd);
    return refuse(walk, TrustProblem::kCannotExamine, error, name);
  }
  if (S_ISLNK(status.st_mode)) {
    char target[kPathBufferSize];
    ssize_t got = readlinkat(fd, "", target, sizeof target - 1);
    int error = errno;
    close(fd);
    if (last && (walk.options & kLastNotLink) != 0) return refuse(walk, TrustProblem::kLastIsLink, ELOOP, name);
    if (!link_is_trusted(walk.status, status)) return refuse(walk, TrustProblem::kLinkReplaceable, 0, name);
    if (++*links > kMaxLinks) return refuse(walk, TrustProblem::kTooManyLinks, ELOOP, name);
    if (got < 0) return refuse(walk, TrustProblem::kCannotExamine, error, name);
    if (got == 0) return refuse(walk, TrustProblem::kCannotExamine, ENOENT, name);
    target[got] = '\0';
    // The link's target, then what was left after the link.
    char next[kPathBufferSize];
    if (!str_copy_bounded(next, target, sizeof next) || !str_append_bounded(next, *rest, sizeof next)) {
      return refuse(walk, TrustProblem::kCannotExamine, ENAMETOOLONG, name);
    }
    memcpy(pending, next, kPathBufferSize);
    *rest = pending;
    return target[0] != '/' || start_at_root(walk);
  }
  if (!S_ISDIR(status.st_mode)) {
    close(fd);
    return refuse(walk, TrustProblem::kNotDirectory, ENOTDIR, name);
  }
  int error = 0;
  TrustProblem problem = judge(fd, status, &error);
  char path[kPathBufferSize];
  if (problem == TrustProblem::kNone && !join(path, walk.path, name)) {
    problem = TrustProblem::kCannotExamine;
    error = ENAMETOOLONG;
  }
  if (problem != TrustProblem::kNone) {
    close(fd);
    return refuse(walk, problem, error, name);
  }
  go_down(walk, fd, status, name);
  return true;
}

bool walk_all(Walk& walk, char* pending) {
  if (!start_at_root(walk)) return false;
  int links = 0;
  const char* rest = pending;
  for (;;) {
    while (*rest == '/') ++rest;
    if (*rest == '\0') return true;
    const char* end = strchrnul(rest, '/');
    char name[kNameCapacity];
    size_t length = static_cast<size_t>(end - rest);
    if (length >= sizeof name) return refuse(walk, TrustProblem::kCannotExamine, ENAMETOOLONG);
    memcpy(name, rest, length);
    name[length] = '\0';
    rest = end;
    const char* after = rest;
    while (*after == '/') ++after;
    const bool last = *after == '\0';
    if (strcmp(name, ".") == 0) continue;
    if (strcmp(name, "..") == 0) {
      if (!go_up(walk)) return false;
      continue;
    }
    if (!step(walk, name, last, pending, &rest, &links)) return false;
  }
}

}  // namespace

int open_trusted_directory(const char* path, unsigned options, char (&canonical)[kPathBufferSize],
                           TrustVerdict* verdict) {
  verdict->problem = TrustProblem::kNone;
  verdict->error = 0;
  verdict->directory[0] = '\0';
  canonical[0] = '\0';
  made_count = 0;
  Walk walk;
  walk.verdict = verdict;
  walk.options = options;
  walk.path[0] = '\0';
  // What is left to walk; a relative path is walked from "/" through the
  // working directory, which must be known whole.
  char pending[kPathBufferSize];
  pending[0] = '\0';
  bool whole = true;
  if (path[0] != '/') {
    if (getcwd(pending, sizeof pending) == nullptr || pending[0] != '/') {
      (void)str_copy_bounded(walk.path, path, sizeof walk.path);
      refuse(walk, TrustProblem::kCannotExamine, pending[0] == '\0' ? errno : ENOENT);
      return -1;
    }
    whole = str_append_bounded(pending, "/", sizeof pending);
  }
  if (!whole || !str_append_bounded(pending, path, sizeof pending)) {
    (void)str_copy_bounded(walk.path, path, sizeof walk.path);
    refuse(walk, TrustProblem::kCannotExamine, ENAMETOOLONG);
    return -1;
  }
  if (!walk_all(walk, pending)) {
    if (walk.fd >= 0) close(walk.fd);
    remove_made_directories();
    return -1;
  }
  memcpy(canonical, walk.path, sizeof walk.path);
  made_count = 0;
  int readable = openat(walk.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return walk.fd;
  close(walk.fd);
  return readable;
}

const char* describe_trust_problem(TrustProblem problem) {
  switch (problem) {
    case TrustProblem::kNone: return "can be trusted";
    case TrustProblem::kCannotExamine: return "cannot be examined";
    case TrustProblem::kMissing: return "does not exist";
    case TrustProblem::kCannotMake: return "cannot be made";
    case TrustProblem::kNotDirectory: return "is not a directory";
    case TrustProblem::kLastIsLink: return "is a symbolic link";
    case TrustProblem::kTooManyLinks: return "is reached through too many symbolic links";
    case TrustProblem::kOwner: return "belongs to another user";
    case TrustProblem::kOutsideOwner:
      return "belongs to a user outside this user namespace, who may be anyone, root of the machine included";
    case TrustProblem::kOutsideShared:
      return "belongs to a user outside this user namespace and may be written into by others";
    case TrustProblem::kOthersWrite: return "may be written into by others and is not sticky";
    case TrustProblem::kGroupWrite: return "may be written into by its group, which is not this user's private group";
    case TrustProblem::kAclWrite: return "has an access ACL that lets other users or groups write into it";
    case TrustProblem::kLinkReplaceable:
      return "is a symbolic link in a sticky directory that another user owns and may replace";
  }
  return "";
}
