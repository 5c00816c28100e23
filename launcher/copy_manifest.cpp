#include "launcher/copy_manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/directory_listing.h"
#include "paths/self_path.h"
#include "payload/block_format.h"

namespace {

constexpr char kMagic[4] = {'Q', 'J', 'M', '1'};

enum Kind : uint8_t { kTop = 't', kMain = 'm', kDirectory = 'd', kFile = 'f', kLink = 'l', kEnd = 'e' };

// One entry; its name (the path below the top) and a link's target follow.
// The end record's size field holds the number of records before it.
struct Record {
  uint8_t kind;
  uint8_t reserved;
  uint16_t name_length;
  uint16_t target_length;
  uint16_t reserved2;
  uint32_t mode;
  uint32_t reserved3;
  uint64_t size;
  uint64_t inode;
  int64_t modified_seconds;
  int64_t modified_nanoseconds;
  int64_t changed_seconds;
  int64_t changed_nanoseconds;
  uint64_t content_hash;  // a file's XXH64, for the check after a crash
};

char path[kPathBufferSize];
char target[kEntryFieldBufferSize];
char io_buffer[1 << 16];
char hash_buffer[1 << 17];
size_t io_used;
size_t io_filled;
uint64_t record_count;

// A failure the system did not give an error number for gets one, so that
// the message that reports it never shows a stale one.
bool fails_with(int error) {
  errno = error;
  return false;
}

bool flush(int out) {
  for (size_t done = 0; done < io_used;) {
    ssize_t wrote = write(out, io_buffer + done, io_used - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fails_with(wrote == 0 ? EIO : errno);
    done += static_cast<size_t>(wrote);
  }
  io_used = 0;
  return true;
}

bool put(int out, const void* data, size_t n) {
  const char* from = static_cast<const char*>(data);
  while (n > 0) {
    if (io_used == sizeof io_buffer && !flush(out)) return false;
    size_t k = sizeof io_buffer - io_used < n ? sizeof io_buffer - io_used : n;
    memcpy(io_buffer + io_used, from, k);
    io_used += k;
    from += k;
    n -= k;
  }
  return true;
}

bool take(int in, void* data, size_t n) {
  char* to = static_cast<char*>(data);
  while (n > 0) {
    if (io_used == io_filled) {
      ssize_t got = read(in, io_buffer, sizeof io_buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      io_used = 0;
      io_filled = static_cast<size_t>(got);
    }
    size_t k = io_filled - io_used < n ? io_filled - io_used : n;
    memcpy(to, io_buffer + io_used, k);
    io_used += k;
    to += k;
    n -= k;
  }
  return true;
}

// Open addressing over inode numbers; 0 marks an empty slot.
constexpr size_t kRememberedHashes = 4096;
struct RememberedHash {
  uint64_t inode;
  uint64_t hash;
};
RememberedHash remembered[kRememberedHashes];

// The inode's slot, or the empty one where it would go; nullptr when the
// table is full without it.
RememberedHash* slot_for(uint64_t inode) {
  size_t first = (inode * 0x9E3779B97F4A7C15ull) >> 52;  // 12 bits
  for (size_t probes = 0; probes < kRememberedHashes; ++probes) {
    RememberedHash& slot = remembered[(first + probes) % kRememberedHashes];
    if (slot.inode == inode || slot.inode == 0) return &slot;
  }
  return nullptr;
}

// A file's contents, read through and hashed; false when it cannot be read.
bool read_and_hash_file_at(int directory, const char* name, uint64_t size, uint64_t* hash) {
  void* state = content_hash_state();
  if (state == nullptr) return false;
  int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  (void)ZSTD_XXH64_reset(state, 0);
  uint64_t total = 0;
  for (;;) {
    ssize_t got = read(fd, hash_buffer, sizeof hash_buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int error = got < 0 ? errno : EIO;  // a file that shrank meanwhile
      close(fd);
      if (got < 0 || total != size) return fails_with(error);
      *hash = ZSTD_XXH64_digest(state);
      return true;
    }
    (void)ZSTD_XXH64_update(state, hash_buffer, static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
}

// As extraction hashed it, else read through.
bool hash_file_at(int directory, const char* name, const struct stat& status, uint64_t* hash) {
  const RememberedHash* slot = slot_for(status.st_ino);
  if (slot != nullptr && slot->inode == status.st_ino) {
    *hash = slot->hash;
    return true;
  }
  return read_and_hash_file_at(directory, name, static_cast<uint64_t>(status.st_size), hash);
}

Record record_of(const struct stat& status, Kind kind) {
  Record record{};
  record.kind = kind;
  record.mode = status.st_mode;
  record.size = static_cast<uint64_t>(status.st_size);
  record.inode = status.st_ino;
  record.modified_seconds = status.st_mtim.tv_sec;
  record.modified_nanoseconds = status.st_mtim.tv_nsec;
  record.changed_seconds = status.st_ctim.tv_sec;
  record.changed_nanoseconds = status.st_ctim.tv_nsec;
  return record;
}

Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return kDirectory;
  if (S_ISREG(mode)) return kFile;
  if (S_ISLNK(mode)) return kLink;
  return kEnd;  // nothing a copy holds
}

bool put_record(int out, Record record, size_t name_length, size_t target_length) {
  record.name_length = static_cast<uint16_t>(name_length);
  record.target_length = static_cast<uint16_t>(target_length);
  ++record_count;
  return put(out, &record, sizeof record) && put(out, path, name_length) && put(out, target, target_length);
}

// The entries of the directory open at `directory`, whose path below the
// top is path[0, length), depth first.
bool walk(int directory, size_t length, int out) {
  alignas(8) char buffer[kListingBufferSize];
  DirectoryListing listing{directory, buffer, sizeof buffer};
  while (const char* name = next_entry(listing)) {
    if (length == 0 && (strcmp(name, kCopyManifestName) == 0 || strcmp(name, kCopyBootName) == 0)) continue;
    size_t name_length = strlen(name);
    size_t start = length == 0 ? 0 : length + 1;
    if (start + name_length >= sizeof path || start + name_length > UINT16_MAX) return fails_with(ENAMETOOLONG);
    if (length != 0) path[length] = '/';
    memcpy(path + start, name, name_length + 1);
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    Kind kind = kind_of(status.st_mode);
    if (kind == kEnd) return fails_with(EINVAL);  // neither file, link nor directory
    size_t target_length = 0;
    if (kind == kLink) {
      ssize_t read_length = readlinkat(directory, name, target, sizeof target);
      if (read_length < 0) return false;
      if (static_cast<size_t>(read_length) >= sizeof target) return fails_with(ENAMETOOLONG);
      target_length = static_cast<size_t>(read_length);
    }
    Record record = record_of(status, kind);
    if (kind == kFile && !hash_file_at(directory, name, status, &record.content_hash)) return false;
    if (!put_record(out, record, start + name_length, target_length)) return false;
    if (kind == kDirectory) {
      int child = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return false;
      bool walked = walk(child, start + name_length, out);
      close(child);
      if (!walked) return false;
    }
    path[length] = '\0';
  }
  return !listing.failed;
}

bool same(const Record& recorded, const Record& found, bool with_change_time) {
  return recorded.kind == found.kind && recorded.mode == found.mode && recorded.size == found.size &&
         recorded.inode == found.inode && recorded.modified_seconds == found.modified_seconds &&
         recorded.modified_nanoseconds == found.modified_nanoseconds &&
         (!with_change_time || (recorded.changed_seconds == found.changed_seconds &&
                                recorded.changed_nanoseconds == found.changed_nanoseconds));
}

// One record read back, checked against what is there now; with its
// contents hashed again when asked.
bool entry_matches(int top, const Record& recorded, bool contents) {
  struct stat status;
  if (recorded.kind == kTop) {
    // Renaming the copy into place moves the top's change time: not kept.
    return fstat(top, &status) == 0 && S_ISDIR(status.st_mode) && same(recorded, record_of(status, kTop), false);
  }
  if (fstatat(top, path, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!same(recorded, record_of(status, kind_of(status.st_mode)), true)) return false;
  if (recorded.kind == kFile && contents) {
    uint64_t hash;
    return read_and_hash_file_at(top, path, recorded.size, &hash) && hash == recorded.content_hash;
  }
  if (recorded.kind != kLink) return true;
  char found[kEntryFieldBufferSize];
  ssize_t length = readlinkat(top, path, found, sizeof found);
  return length == recorded.target_length && memcmp(found, target, recorded.target_length) == 0;
}

}  // namespace

void* content_hash_state() {
  static void* state = ZSTD_XXH64_createState();
  return state;
}

void remember_content_hash(int fd, uint64_t hash) {
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_ino == 0) return;
  if (RememberedHash* slot = slot_for(status.st_ino)) *slot = {status.st_ino, hash};
}

bool write_copy_manifest(int top, int out, const char* main_program) {
  io_used = 0;
  record_count = 0;
  path[0] = '\0';
  struct stat status;
  // The listing starts from the beginning, however far `top` was read.
  if (fstat(top, &status) != 0 || lseek(top, 0, SEEK_SET) != 0) return false;
  if (!put(out, kMagic, sizeof kMagic) || !put_record(out, record_of(status, kTop), 0, 0)) return false;
  size_t main_length = strlen(main_program);
  if (main_length == 0 || main_length >= sizeof path) return fails_with(ENAMETOOLONG);
  memcpy(path, main_program, main_length + 1);
  Record main{};
  main.kind = kMain;
  if (!put_record(out, main, main_length, 0)) return false;
  path[0] = '\0';
  if (!walk(top, 0, out)) return false;
  Record end{};
  end.kind = kEnd;
  end.size = record_count;
  return put(out, &end, sizeof end) && flush(out);
}

bool copy_matches_manifest(int top, int in, char (&main_program)[kPathBufferSize], bool contents) {
  main_program[0] = '\0';
  io_used = io_filled = 0;
  char magic[sizeof kMagic];
  if (!take(in, magic, sizeof magic) || memcmp(magic, kMagic, sizeof kMagic) != 0) return false;
  bool seen_top = false;
  for (uint64_t count = 0;; ++count) {
    Record recorded;
    if (!take(in, &recorded, sizeof recorded)) return false;
    if (recorded.kind == kEnd) {
      char more;
      return seen_top && main_program[0] != '\0' && recorded.size == count && !take(in, &more, 1);
    }
    if (recorded.name_length >= sizeof path || recorded.target_length >= sizeof target) return false;
    if (!take(in, path, recorded.name_length) || !take(in, target, recorded.target_length)) return false;
    path[recorded.name_length] = '\0';
    if ((recorded.kind == kTop) != (count == 0) || (recorded.kind == kMain) != (count == 1) ||
        (recorded.kind != kTop && recorded.name_length == 0)) {
      return false;
    }
    seen_top = true;
    if (recorded.kind == kMain) {
      memcpy(main_program, path, recorded.name_length + 1);
    } else if (!entry_matches(top, recorded, contents)) {
      return false;
    }
  }
}
