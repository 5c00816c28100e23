#include "launcher/copy_manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "launcher/work_threads.h"
#include "lowlevel/directory_listing.h"
#include "lowlevel/self_path.h"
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
char io_buffer[1 << 16];  // the manifest being written
char hash_buffer[1 << 17];
size_t io_used;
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

// One entry's record, checked against what is there now; with its
// contents hashed again when asked. `name` is its path below the top.
bool entry_matches(int top, const Record& recorded, const char* name, const char* recorded_target,
                   bool contents) {
  struct stat status;
  if (fstatat(top, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!same(recorded, record_of(status, kind_of(status.st_mode)), true)) return false;
  if (recorded.kind == kFile && contents) {
    uint64_t hash;
    return read_and_hash_file_at(top, name, recorded.size, &hash) && hash == recorded.content_hash;
  }
  if (recorded.kind != kLink) return true;
  char found[kEntryFieldBufferSize];
  ssize_t length = readlinkat(top, name, found, sizeof found);
  return length == recorded.target_length && memcmp(found, recorded_target, recorded.target_length) == 0;
}

// A manifest read from its start through a buffer of one part's own, by
// pread: the parts share the descriptor, each reads all of the manifest.
constexpr size_t kReadBufferSize = 1 << 16;
char read_buffers[kMostParts][kReadBufferSize];

struct ManifestReader {
  int fd;
  off_t offset;
  char* buffer;
  size_t used;
  size_t filled;
};

bool take(ManifestReader& reader, void* data, size_t n) {
  char* to = static_cast<char*>(data);
  while (n > 0) {
    if (reader.used == reader.filled) {
      ssize_t got = pread(reader.fd, reader.buffer, kReadBufferSize, reader.offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      reader.offset += got;
      reader.used = 0;
      reader.filled = static_cast<size_t>(got);
    }
    size_t k = reader.filled - reader.used < n ? reader.filled - reader.used : n;
    memcpy(to, reader.buffer + reader.used, k);
    reader.used += k;
    to += k;
    n -= k;
  }
  return true;
}

// What every part of the check shares.
struct Check {
  int in;
  int top;
  bool contents;
  char* main_program;  // part 0 writes it
  uint64_t placed_as;
  std::atomic<uint64_t> next_run;  // the next run of entries nobody has taken
};

// Entries are taken in runs of this many, so that a part whose calls come
// back sooner takes more of them.
constexpr uint64_t kEntriesInRun = 64;

// Reads the whole manifest, checking its frame (magic, the top's record,
// the main program's, the entries, the end record that counts them and
// nothing after it), and checks the runs of entries this part takes;
// part 0 checks the top and takes the main program's path as well.
bool check_part(void* context, unsigned part, unsigned parts) {
  Check& check = *static_cast<Check*>(context);
  ManifestReader reader{check.in, 0, read_buffers[part], 0, 0};
  char magic[sizeof kMagic];
  if (!take(reader, magic, sizeof magic) || memcmp(magic, kMagic, sizeof kMagic) != 0) return false;
  char name[kPathBufferSize];
  char recorded_target[kEntryFieldBufferSize];
  uint64_t taken_run = parts == 1 ? 0 : check.next_run.fetch_add(1, std::memory_order_relaxed);
  for (uint64_t count = 0;; ++count) {
    Record recorded;
    if (!take(reader, &recorded, sizeof recorded)) return false;
    if (recorded.kind == kEnd) {
      char more;
      return count >= 2 && recorded.size == count && !take(reader, &more, 1);
    }
    if (recorded.name_length >= sizeof name || recorded.target_length >= sizeof recorded_target) return false;
    if (!take(reader, name, recorded.name_length) || !take(reader, recorded_target, recorded.target_length)) {
      return false;
    }
    name[recorded.name_length] = '\0';
    if ((recorded.kind == kTop) != (count == 0) || (recorded.kind == kMain) != (count == 1) ||
        (recorded.kind != kTop && recorded.name_length == 0)) {
      return false;
    }
    if (recorded.kind == kTop) {
      struct stat status;
      // Renaming the copy into place moves the top's change time: not kept.
      if (part == 0 && (fstat(check.top, &status) != 0 || !S_ISDIR(status.st_mode) ||
                        !same(recorded, record_of(status, kTop), false))) {
        return false;
      }
    } else if (recorded.kind == kMain) {
      // The main program's record keeps, in its hash field, the place the
      // copy was made for.
      if (recorded.content_hash != check.placed_as) return false;
      if (part == 0) memcpy(check.main_program, name, recorded.name_length + 1);
    } else {
      // Runs are taken in order, so the run taken is never behind this
      // entry's: this part passes the runs before it, which others took.
      uint64_t run = parts == 1 ? 0 : (count - 2) / kEntriesInRun;
      if (run > taken_run) taken_run = check.next_run.fetch_add(1, std::memory_order_relaxed);
      if (run == taken_run && !entry_matches(check.top, recorded, name, recorded_target, check.contents)) {
        return false;
      }
    }
  }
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

bool write_copy_manifest(int top, int out, const char* main_program, uint64_t placed_as) {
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
  main.content_hash = placed_as;
  if (!put_record(out, main, main_length, 0)) return false;
  path[0] = '\0';
  if (!walk(top, 0, out)) return false;
  Record end{};
  end.kind = kEnd;
  end.size = record_count;
  return put(out, &end, sizeof end) && flush(out);
}

bool copy_matches_manifest(int top, int in, char (&main_program)[kPathBufferSize], bool contents,
                           uint64_t placed_as) {
  main_program[0] = '\0';
  struct stat status;
  if (fstat(in, &status) != 0) return false;
  Check check{in, top, contents, main_program, placed_as, {0}};
  // Each entry takes a record and a name; reading contents through shares
  // one hash state, so that is done in one part.
  unsigned parts = contents ? 1 : parts_for(static_cast<unsigned long>(status.st_size) / (sizeof(Record) + 1));
  bool sound = run_in_parts(check_part, &check, parts);
  if (!sound) main_program[0] = '\0';
  return sound;
}
