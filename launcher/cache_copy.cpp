#include "launcher/cache_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/block_reader.h"
#include "launcher/cache_root.h"
#include "launcher/cache_sweep.h"
#include "launcher/copy_manifest.h"
#include "launcher/extract.h"
#include "launcher/fail.h"
#include "launcher/file_identity.h"
#include "launcher/loader_rooms.h"
#include "launcher/pack_options.h"
#include "launcher/run_directory.h"
#include "launcher/signals.h"
#include "launcher/unpack.h"
#include "lowlevel/bounded_string.h"
#include "lowlevel/directory_listing.h"
#include "lowlevel/remove_tree.h"

char cache_copy_name[kMaxCacheNameLength + 1];
char cache_copy_path[kPathBufferSize];

static int root_fd = -1;
// How often a damaged copy is tried again when another run replaced it
// meanwhile, before this run unpacks below TMPDIR instead.
constexpr int kAsideAttempts = 3;

namespace {

bool never_stop() { return false; }

// The name of this run's own directory below TMPDIR, which no other run
// shares: the private and the set-aside names are made of it.
const char* run_name() {
  const char* slash = strrchr(target_dir, '/');
  return slash != nullptr ? slash + 1 : target_dir;
}

// "." copy "." kind "." run: beside the copy, and never a copy's name.
bool compose_beside_of(char* out, size_t capacity, const char* copy, const char* kind) {
  return str_copy_bounded(out, ".", capacity) && str_append_bounded(out, copy, capacity) &&
         str_append_bounded(out, ".", capacity) && str_append_bounded(out, kind, capacity) &&
         str_append_bounded(out, ".", capacity) && str_append_bounded(out, run_name(), capacity);
}

void compose_beside(char* out, size_t capacity, const char* kind) {
  if (!compose_beside_of(out, capacity, cache_copy_name, kind)) fail_does_not_fit("name", cache_copy_name, capacity);
}

// The write bits of everything below the directory open at `directory`,
// but for the boot file in the top, which later runs write.
bool seal_below(int directory, bool top) {
  alignas(8) char buffer[kListingBufferSize];
  DirectoryListing listing{directory, buffer, sizeof buffer};
  while (const char* name = next_entry(listing)) {
    if (top && strcmp(name, kCopyBootName) == 0) continue;
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(status.st_mode)) continue;  // a link's own mode means nothing
    if (S_ISDIR(status.st_mode)) {
      int child = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return false;
      bool sealed = seal_below(child, false);
      close(child);
      if (!sealed) return false;
    }
    if (fchmodat(directory, name, status.st_mode & 07555, 0) != 0) return false;
  }
  return !listing.failed;
}

// The boot this system runs in: a copy whose contents were checked in
// another boot, or never, is read through once before it is trusted.
constexpr size_t kBootIdLength = 36;
char boot_id[kBootIdLength];

// Read once a run, on first use; false when the system does not say.
bool know_boot_id() {
  static int known = -1;
  if (known < 0) {
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    known = fd >= 0 && read(fd, boot_id, sizeof boot_id) == static_cast<ssize_t>(sizeof boot_id);
    if (fd >= 0) close(fd);
  }
  return known == 1;
}

// The top's change time, recorded in the boot file after the boot id once
// the copy is in place: the manifest, written before the rename that moves
// it, cannot hold it. Unlike the modification time, nobody can set it back,
// so a file planted in the top and its directory's time put back still
// shows.
struct TopTime {
  int64_t seconds;
  int64_t nanoseconds;
};

// A copy on a file system that is read-only now cannot take this boot's
// record: it is kept in the temporary directory instead, when that passes
// the trust rule, naming the copy by its device, inode and top time. The
// name there is one anybody can predict: what is found at it is read only
// when it is a regular file of this user's (opened without following a
// link or waiting on a FIFO), and the record is written into a file of
// its own made exclusively, then renamed over the name, so nobody else's
// file is ever written into.
struct BootElsewhere {
  char boot[kBootIdLength];
  uint64_t device;
  uint64_t inode;
  TopTime top;
};

// ".torvel-onefile-<uid>-<copy name>.boot", then `suffix`.
bool compose_elsewhere_name(char* out, size_t capacity, const char* suffix) {
  char user[24];
  snprintf(user, sizeof user, "%u", static_cast<unsigned>(geteuid()));
  return str_copy_bounded(out, ".torvel-onefile-", capacity) && str_append_bounded(out, user, capacity) &&
         str_append_bounded(out, "-", capacity) && str_append_bounded(out, cache_copy_name, capacity) &&
         str_append_bounded(out, ".boot", capacity) && str_append_bounded(out, suffix, capacity);
}

BootElsewhere this_boot_of(const struct stat& top) {
  BootElsewhere record = {};
  memcpy(record.boot, boot_id, sizeof record.boot);
  record.device = top.st_dev;
  record.inode = top.st_ino;
  record.top = {top.st_ctim.tv_sec, top.st_ctim.tv_nsec};
  return record;
}

bool checked_elsewhere(int copy) {
  char name[kPathBufferSize];
  struct stat top;
  if (!know_boot_id() || !temp_directory_is_trusted() || !compose_elsewhere_name(name, sizeof name, "") ||
      fstat(copy, &top) != 0) {
    return false;
  }
  int fd = openat(temp_directory_descriptor(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  BootElsewhere recorded;
  struct stat status;
  bool read_whole = fstat(fd, &status) == 0 && status.st_uid == geteuid() && S_ISREG(status.st_mode) &&
                    read(fd, &recorded, sizeof recorded) == static_cast<ssize_t>(sizeof recorded);
  close(fd);
  const BootElsewhere now = this_boot_of(top);
  return read_whole && memcmp(&recorded, &now, sizeof now) == 0;
}

void record_elsewhere(int copy) {
  char name[kPathBufferSize];
  char fresh[kPathBufferSize];
  struct stat top;
  if (!know_boot_id() || !temp_directory_is_trusted() || !compose_elsewhere_name(name, sizeof name, "") ||
      !compose_elsewhere_name(fresh, sizeof fresh, ".") || !str_append_bounded(fresh, run_name(), sizeof fresh) ||
      fstat(copy, &top) != 0) {
    return;
  }
  const int directory = temp_directory_descriptor();
  int fd = openat(directory, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const BootElsewhere now = this_boot_of(top);
  const bool written = write(fd, &now, sizeof now) == static_cast<ssize_t>(sizeof now);
  close(fd);
  if (!written || renameat(directory, fresh, directory, name) != 0) (void)unlinkat(directory, fresh, 0);
}

// Whether the copy's contents were checked in this boot. The boot file's
// descriptor stays in *boot_file, to record this boot once they are; on a
// read-only file system it is open for reading only, and *read_only says
// so.
bool checked_in_this_boot(int copy, int* boot_file, bool* read_only) {
  *boot_file = openat(copy, kCopyBootName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  *read_only = *boot_file < 0 && errno == EROFS;
  if (*read_only) *boot_file = openat(copy, kCopyBootName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  char recorded[kBootIdLength];
  bool here = *boot_file >= 0 && know_boot_id() &&
              pread(*boot_file, recorded, sizeof recorded, 0) == static_cast<ssize_t>(sizeof recorded) &&
              memcmp(recorded, boot_id, sizeof recorded) == 0;
  return here || (*read_only && checked_elsewhere(copy));
}

enum class TopTimeState { kMatches, kUnrecorded, kMoved };

TopTimeState top_time_state(int copy, int boot_file) {
  struct stat top;
  TopTime recorded;
  if (boot_file < 0 || pread(boot_file, &recorded, sizeof recorded, kBootIdLength) != sizeof recorded) {
    return TopTimeState::kUnrecorded;
  }
  if (fstat(copy, &top) != 0) return TopTimeState::kMoved;
  return recorded.seconds == top.st_ctim.tv_sec && recorded.nanoseconds == top.st_ctim.tv_nsec
             ? TopTimeState::kMatches
             : TopTimeState::kMoved;
}

void record_top_time(int copy, int boot_file) {
  struct stat top;
  if (boot_file < 0 || fstat(copy, &top) != 0) return;
  const TopTime time = {top.st_ctim.tv_sec, top.st_ctim.tv_nsec};
  (void)!pwrite(boot_file, &time, sizeof time, kBootIdLength);
}

enum class CopyState { kGood, kMissing, kDamaged };

// The copy at its name, locked shared and checked against its manifest. A
// good copy's lock stays open, for the program to inherit; a damaged one's
// is handed back through `held` so it can be tried exclusively.
CopyState open_checked_copy(int* held) {
  *held = -1;
  int fd = openat(root_fd, cache_copy_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? CopyState::kMissing : CopyState::kDamaged;
  (void)flock(fd, LOCK_SH);
  int manifest = openat(fd, kCopyManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int boot_file;
  bool read_only;
  bool contents = !checked_in_this_boot(fd, &boot_file, &read_only);
  const TopTimeState top_time = top_time_state(fd, boot_file);
  // Unrecorded (a copy of an older launcher): read through once, then kept.
  if (top_time == TopTimeState::kUnrecorded) contents = true;
  char main_program[kPathBufferSize];
  bool sound = top_time != TopTimeState::kMoved && manifest >= 0 &&
               copy_matches_manifest(fd, manifest, main_program, contents, loader_directory_mark());
  if (manifest >= 0) close(manifest);
  if (sound && contents && read_only && top_time == TopTimeState::kMatches) {
    record_elsewhere(fd);
  } else if (sound && contents && boot_file >= 0 && know_boot_id()) {
    (void)!pwrite(boot_file, boot_id, sizeof boot_id, 0);
    if (top_time == TopTimeState::kUnrecorded) record_top_time(fd, boot_file);
  }
  if (boot_file >= 0) close(boot_file);
  if (!sound) {
    *held = fd;
    return CopyState::kDamaged;
  }
  if (!str_copy_bounded(cache_copy_path, cache_root_path, sizeof cache_copy_path) ||
      !str_append_bounded(cache_copy_path, "/", sizeof cache_copy_path) ||
      !str_append_bounded(cache_copy_path, cache_copy_name, sizeof cache_copy_path) ||
      !name_child_program(cache_copy_path, main_program)) {
    fail_does_not_fit("path", main_program, kPathBufferSize);
  }
  hold_as_run_lock(fd);
  return CopyState::kGood;
}

// The copy's files name its final place, below the canonical root the
// trust walk gave, never the private directory it is written in first:
// their loader rooms are filled with it, and a copy found elsewhere is
// another copy (its manifest's mark differs).
void xname_published_copy_for_loader() {
  char published[kPathBufferSize];
  if (!str_copy_bounded(published, cache_root_path, sizeof published) ||
      !str_append_bounded(published, "/", sizeof published) ||
      !str_append_bounded(published, cache_copy_name, sizeof published)) {
    fail_does_not_fit("path", cache_copy_name, sizeof published);
  }
  xname_loader_directory(published);
}

enum class AsideResult { kMoved, kHeld, kReplaced };

// A damaged copy goes aside for the sweep, only under its exclusive lock
// (kHeld while another run holds it) and only while its name still names
// the directory locked: another run may have set it aside and published a
// fresh copy meanwhile (kReplaced), which is not this run's to move.
// Whatever else than a directory holds the name goes aside as well.
AsideResult move_damaged_copy_aside(int held) {
  struct stat locked;
  struct stat named;
  if (held >= 0) {
    if (flock(held, LOCK_EX | LOCK_NB) != 0) {
      close(held);
      return AsideResult::kHeld;
    }
    if (fstat(held, &locked) != 0 || fstatat(root_fd, cache_copy_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(locked, named)) {
      close(held);
      return AsideResult::kReplaced;
    }
  } else if (fstatat(root_fd, cache_copy_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode)) {
    return AsideResult::kReplaced;  // a directory now: a copy to check first
  }
  char aside[kPathBufferSize];
  compose_beside(aside, sizeof aside, "damaged");
  bool moved = renameat(root_fd, cache_copy_name, root_fd, aside) == 0 || errno == ENOENT;
  if (held >= 0) close(held);
  return moved ? AsideResult::kMoved : AsideResult::kHeld;
}

// This run's private directory beside the copy's name.
char private_name[kPathBufferSize];

// Renames the private copy to the copy's name unless something is there.
// A file system without RENAME_NOREPLACE, or a kernel before 3.15, gets a
// plain rename, which never replaces a copy either: only an empty
// directory can be renamed over, and a copy holds at least its manifest.
bool rename_into_place() {
  if (syscall(SYS_renameat2, AT_FDCWD, target_dir, root_fd, cache_copy_name, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  return renameat(AT_FDCWD, target_dir, root_fd, cache_copy_name) == 0;
}

// Whether programs can be started from the root at all.
bool root_allows_execution() {
  struct statvfs file_system;
  if (fstatvfs(root_fd, &file_system) != 0 || (file_system.f_flag & ST_NOEXEC) == 0) return true;
  report_not_caching("it is on a file system mounted noexec, from which no program can be started", 0);
  return false;
}

// Whether this run may make a copy in the root: not on a read-only file
// system, and writable by this user.
bool root_takes_a_copy() {
  if (faccessat(root_fd, ".", W_OK, AT_EACCESS) == 0) return true;
  int error = errno;
  report_not_caching(error == EROFS ? "it is on a read-only file system" : "it cannot be written into",
                     error == EROFS ? 0 : error);
  return false;
}

// The copy this run just renamed into place: its top's time after the move.
void record_published_top_time() {
  int copy = openat(root_fd, cache_copy_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (copy < 0) return;
  int boot_file = openat(copy, kCopyBootName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  record_top_time(copy, boot_file);
  if (boot_file >= 0) close(boot_file);
  close(copy);
}

// Unpacks into a private directory beside the copy's name, seals it and
// renames it into place unless another run's copy got there first. False,
// with nothing left in the root and the reason said, when the root has no
// room for it even after the sweep of what earlier runs left there.
bool xmake_and_publish_copy(const unsigned char* block, uint64_t block_size) {
  compose_beside(private_name, sizeof private_name, "partial");
  xname_run_directory_in(cache_root_path, private_name);
  xallocate_decode_window();
  xcreate_decoder();
  hash_contents_for(remember_content_hash);
  bool unpacked = xtry_unpack_block(block, block_size, sweep_cache_copies_for_room);
  hash_contents_for(nullptr);
  if (!unpacked) {
    release_decoder();
    report_not_caching("it has no room for the copy", ENOSPC);
    return false;
  }
  release_decoder();
  // Sealed from here on, which only this removal undoes.
  note_run_made(RunMade::kPrivateCopy);

  int top = open(target_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) fail_with_errno("Error, couldn't open the unpacked copy", errno);
  const char* main_program = child_program_path + strlen(target_dir) + 1;
  // Both files the walk leaves out are made first: the manifest records the
  // top's modification time, which a new entry in it would move. The boot
  // file records that the contents were written and read back in this boot.
  int boot_file = openat(top, kCopyBootName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (boot_file >= 0) {
    if (know_boot_id()) (void)!write(boot_file, boot_id, sizeof boot_id);
    close(boot_file);
  }
  int manifest = openat(top, kCopyManifestName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (manifest < 0 || !seal_below(top, true) ||
      !write_copy_manifest(top, manifest, main_program, loader_directory_mark())) {
    fail_with_errno("Error, couldn't seal the unpacked copy", errno);
  }
  close(manifest);
  close(top);

  sigset_t previous;
  block_handled_signals(&previous);
  if (rename_into_place()) {
    keep_run_directory();
    record_published_top_time();
  } else {
    // Another run's copy is in place: this one goes, and that one is used.
    (void)reclaim_tree_at(root_fd, private_name, never_stop);
    discard_run_directory();
  }
  restore_signal_mask(&previous);
  return true;
}

}  // namespace

int cache_root_descriptor() { return root_fd; }

bool compose_aside_name(char* out, size_t capacity, const char* copy) {
  return compose_beside_of(out, capacity, copy, "damaged");
}

void remove_private_copy() {
  int saved_errno = errno;
  (void)reclaim_tree_at(root_fd, private_name, never_stop);
  remove_run_directory();
  errno = saved_errno;
}

void xname_cache_copy() { xlinked_cache_name(cache_copy_name); }

bool xfind_or_make_cached_copy(const unsigned char* block, uint64_t block_size) {
  CacheRootProblem problem;
  root_fd = open_cache_root(&problem);
  if (root_fd < 0) {
    report_cache_root_not_used(problem);
    return false;
  }
  if (!root_allows_execution()) return false;
  xname_published_copy_for_loader();
  int held;
  CopyState state = open_checked_copy(&held);
  for (int attempt = 0; state == CopyState::kDamaged; ++attempt) {
    if (attempt == kAsideAttempts) {
      if (held >= 0) close(held);
      return false;
    }
    AsideResult aside = move_damaged_copy_aside(held);
    if (aside == AsideResult::kHeld) return false;
    state = aside == AsideResult::kMoved ? CopyState::kMissing : open_checked_copy(&held);
  }
  if (state == CopyState::kMissing) {
    if (!root_takes_a_copy() || !xmake_and_publish_copy(block, block_size)) {
      name_run_directory_below_temp();
      return false;
    }
    state = open_checked_copy(&held);
    // Damaged as soon as it was made: not this run's to fix.
    if (held >= 0) close(held);
  }
  // Unpacking below TMPDIR, and the sweep of ended runs there, go by it.
  name_run_directory_below_temp();
  return state == CopyState::kGood;
}
