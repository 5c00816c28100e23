#include "launcher/extract.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/attached_data.h"
#include "launcher/fail.h"
#include "launcher/run_state.h"
#include "paths/bounded_string.h"
#include "payload/block_format.h"

unsigned char copy_buffer[kCopyChunk];
char* created_dirs[kCreatedDirsCapacity];
int created_dirs_count;

void fail_open_for_write() {
  dprintf(2, "Error, failed to open '%s' for writing.\n", target_path);
  exit(2);
}

void fail_unpack() {
  report_errno("Error, couldn't unpack file to target path.", errno);
  exit(2);
}

void register_created_dir(const char* path) {
  if (created_dirs_count >= kCreatedDirsCapacity) return;
  char* copy = strdup(path);
  if (copy == nullptr) return;  // the directory simply goes unrecorded
  created_dirs[created_dirs_count++] = copy;
}

bool make_dir_once(const char* path) {
  for (int i = 0; i < created_dirs_count; ++i) {
    if (strcmp(created_dirs[i], path) == 0) return true;
  }
  if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
  register_created_dir(path);
  return true;
}

// The last "/" of path other than one in the first position, or nullptr.
static char* last_cut_point(char* path) {
  size_t length = strlen(path);
  for (size_t i = length; i-- > 1;) {
    if (path[i] == '/') return path + i;
  }
  return nullptr;
}

// Tries the innermost parent first and goes outwards only as far as
// creating fails, then makes the failed levels again on the way back in.
// Iterative, so a very deep missing directory costs no stack.
void make_parent_dirs(const char* path) {
  char dir[kPathBufferSize];
  if (!str_copy_bounded(dir, path, sizeof dir)) fail_does_not_fit("path", path, sizeof dir);
  int failed_levels = 0;
  bool stopped_on_success = false;
  for (char* cut = last_cut_point(dir); cut != nullptr; cut = last_cut_point(dir)) {
    *cut = '\0';
    if (make_dir_once(dir)) {
      stopped_on_success = true;
      break;
    }
    ++failed_levels;
  }
  if (failed_levels == 0) return;
  // Each cut left its NUL at the current end: restoring it gives the next
  // level inwards.
  if (stopped_on_success) dir[strlen(dir)] = '/';
  for (int level = failed_levels; level > 0; --level) {
    (void)make_dir_once(dir);
    if (level > 1) dir[strlen(dir)] = '/';
  }
}

void ensure_target_parents() { make_parent_dirs(target_path); }

static void compose_target_path() {
  target_path[0] = '\0';
  if (!str_append_bounded(target_path, target_dir, sizeof target_path) ||
      !str_append_bounded(target_path, "/", sizeof target_path) ||
      !str_append_bounded(target_path, entry_name, sizeof target_path)) {
    dprintf(2, "Error, path of entry '%s' below '%s' is longer than %zu characters.\n", entry_name,
            target_dir, sizeof target_path - 1);
    exit(2);
  }
}

static void copy_content(FILE* file, uint64_t size) {
  while (size > 0) {
    size_t chunk = size < kCopyChunk ? static_cast<size_t>(size) : kCopyChunk;
    stream_read(copy_buffer, chunk);
    if (fwrite(copy_buffer, 1, chunk, file) < chunk) fail_unpack();
    size -= chunk;
  }
}

// Owner execute always; others' execute when group-readable; never group's.
static void add_execute_bits(FILE* file) {
  int fd = fileno(file);
  struct stat status;
  if (fstat(fd, &status) != 0) {
    report_errno("fstat", errno);
    return;  // the file keeps its mode
  }
  mode_t mode = status.st_mode | S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXOTH;
  if (fchmod(fd, mode & 07777) != 0) report_errno("fchmod", errno);
}

static void extract_link() {
  stream_read_string(entry_name);  // the link target
  ensure_target_parents();
  (void)unlink(target_path);
  if (symlink(entry_name, target_path) != 0) fail_open_for_write();
}

static void extract_file(unsigned char flags) {
  uint64_t size = stream_read_size();
  ensure_target_parents();
  FILE* file = fopen(target_path, "wb");
  if (file == nullptr) fail_open_for_write();
  // Content comes in whole chunks already: a stream buffer would only split
  // each chunk into two writes and cost an fstat and an allocation per file.
  setvbuf(file, nullptr, _IONBF, 0);
  copy_content(file, size);
  if (flags & ENTRY_EXECUTABLE) add_execute_bits(file);
  if (fclose(file) != 0) fail_unpack();
}

void extract_entries() {
  for (;;) {
    stream_read_string(entry_name);
    if (entry_name[0] == '\0') return;  // the terminator
    compose_target_path();
    if (child_program_path[0] == '\0') {
      // target_path always fits a buffer of the same size.
      (void)str_append_bounded(child_program_path, target_path, sizeof child_program_path);
    }
    unsigned char flags;
    stream_read_byte(&flags);
    if (flags & ENTRY_SYMLINK) {
      extract_link();
    } else {
      extract_file(flags);
    }
  }
}
