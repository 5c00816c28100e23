#include "launcher/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/block_reader.h"
#include "launcher/copy_manifest.h"
#include "launcher/entry_times.h"
#include "launcher/fail.h"
#include "launcher/loader_rooms.h"
#include "launcher/run_directory.h"
#include "lowlevel/bounded_string.h"
#include "payload/entry_record.h"
#include "payload/unpacked_mode.h"

unsigned char copy_buffer[kCopyChunk];
char entry_name[kEntryFieldBufferSize];
char link_target[kEntryFieldBufferSize];
char target_path[kPathBufferSize];
char child_program_path[kPathBufferSize];
static void (*on_content_hashed)(int fd, uint64_t hash);
static void* hash_state;

bool name_child_program(const char* directory, const char* main_program) {
  return str_copy_bounded(child_program_path, directory, sizeof child_program_path) &&
         str_append_bounded(child_program_path, "/", sizeof child_program_path) &&
         str_append_bounded(child_program_path, main_program, sizeof child_program_path);
}

void hash_contents_for(void (*receiver)(int fd, uint64_t hash)) { on_content_hashed = receiver; }

static void xcompose_target_path() {
  target_path[0] = '\0';
  if (!str_append_bounded(target_path, target_dir, sizeof target_path) ||
      !str_append_bounded(target_path, "/", sizeof target_path) ||
      !str_append_bounded(target_path, entry_name, sizeof target_path)) {
    fail_entry_path_too_long(entry_name, target_dir, sizeof target_path);
  }
}

// An entry could not be created or written: false when the file system is
// out of space, which the caller passes up; any other error ends the run.
static bool xopen_failed(int error, int parents_error) {
  error = creation_error(error, parents_error);
  if (!is_out_of_space(error)) fail_open_for_write(target_path, error);
  note_out_of_space(FailedStep::kOpenForWrite, target_path, error);
  return false;
}

static bool xwrite_failed(int error) {
  if (!is_out_of_space(error)) fail_unpack(error);
  note_out_of_space(FailedStep::kUnpack, target_path, error);
  return false;
}

// Writes all of data, through short writes and interruptions.
static bool write_whole(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// With `rooms`, the loader's path goes into the entry's rooms in each chunk
// before it is written and hashed: the file holds it from the start.
static bool xcopy_content(int fd, uint64_t size, bool rooms) {
  bool hashing = on_content_hashed != nullptr && hash_state != nullptr;
  if (hashing) (void)ZSTD_XXH64_reset(hash_state, 0);
  for (uint64_t start = 0; size > 0; start += kCopyChunk) {
    size_t chunk = size < kCopyChunk ? static_cast<size_t>(size) : kCopyChunk;
    xstream_read(copy_buffer, chunk);
    if (rooms) fill_loader_rooms(copy_buffer, start, chunk);
    if (!write_whole(fd, copy_buffer, chunk)) return xwrite_failed(errno);
    if (hashing) (void)ZSTD_XXH64_update(hash_state, copy_buffer, chunk);
    size -= chunk;
  }
  if (hashing) on_content_hashed(fd, ZSTD_XXH64_digest(hash_state));
  return true;
}

static void add_execute_bits(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    report_errno("fstat", errno);
    return;  // the file keeps its mode
  }
  if (fchmod(fd, executable_entry_mode(status.st_mode)) != 0) report_errno("fchmod", errno);
}

// An entry below a link or a file unpacked earlier would be written
// through it, perhaps outside the run directory: the block is damaged, as
// torvel-pack verify says of it.
static void xrefuse_below_earlier_entry(int parents_error) {
  if (parents_error == ELOOP || parents_error == ENOTDIR) fail_entry_below_earlier(target_path);
}

static bool xextract_link(uint64_t index) {
  int parents_error = xmake_parent_dirs(target_path);
  xrefuse_below_earlier_entry(parents_error);
  (void)unlink(target_path);
  if (symlink(link_target, target_path) != 0) return xopen_failed(errno, parents_error);
  give_link_its_time(target_path, index);
  return true;
}

static bool xextract_file(const EntryHead& head, uint64_t index, bool rooms) {
  int parents_error = xmake_parent_dirs(target_path);
  xrefuse_below_earlier_entry(parents_error);
  // A file unpacked before under this name is written again; a link is
  // never written through.
  int fd = open(target_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) fail_entry_over_earlier_link(target_path);
    return xopen_failed(errno, parents_error);
  }
  if (!xcopy_content(fd, head.content_size, rooms)) {
    (void)close(fd);
    return false;
  }
  if (is_executable_entry(head.flags)) add_execute_bits(fd);
  give_file_its_time(fd, index);
  if (close(fd) != 0 && errno != EINTR) return xwrite_failed(errno);
  return true;
}

namespace {

// The block's entry stream as the record grammar reads it: each field
// straight into its buffer, a damaged field ending the run.
struct LauncherEntryStream {
  bool read_name() {
    xstream_read_string(entry_name);
    return entry_name[0] != '\0';
  }
  unsigned char read_flags() {
    unsigned char flags;
    xstream_read_byte(&flags);
    return flags;
  }
  void read_link_target() { xstream_read_string(link_target); }
  uint64_t read_content_size() { return xstream_read_size(); }
};

}  // namespace

bool xextract_entries() {
  child_program_path[0] = '\0';
  if (on_content_hashed != nullptr) hash_state = content_hash_state();
  LauncherEntryStream stream;
  EntryHead head;
  start_loader_rooms();
  for (uint64_t index = 0;; ++index) {
    if (!read_entry_head(stream, &head)) {
      xcheck_entry_time_count(index);
      xcheck_no_loader_rooms_left();
      return true;
    }
    const bool rooms = entry_has_loader_rooms(index);
    if (rooms) xtake_entry_rooms(index, head);
    xcompose_target_path();
    if (child_program_path[0] == '\0') {
      // target_path always fits a buffer of the same size.
      (void)str_append_bounded(child_program_path, target_path, sizeof child_program_path);
    }
    bool written = is_link_entry(head.flags) ? xextract_link(index) : xextract_file(head, index, rooms);
    if (!written) return false;
  }
}
