#include "launcher/extract.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/block_reader.h"
#include "launcher/fail.h"
#include "launcher/run_directory.h"
#include "paths/bounded_string.h"

unsigned char copy_buffer[kCopyChunk];
char entry_name[kEntryFieldBufferSize];
char target_path[kPathBufferSize];
char child_program_path[kPathBufferSize];

[[noreturn]] static void fail_unpack() { fail_with_errno("Error, couldn't unpack file to target path.", errno); }

static void xcompose_target_path() {
  target_path[0] = '\0';
  if (!str_append_bounded(target_path, target_dir, sizeof target_path) ||
      !str_append_bounded(target_path, "/", sizeof target_path) ||
      !str_append_bounded(target_path, entry_name, sizeof target_path)) {
    fail_entry_path_too_long(entry_name, target_dir, sizeof target_path);
  }
}

static void xcopy_content(FILE* file, uint64_t size) {
  while (size > 0) {
    size_t chunk = size < kCopyChunk ? static_cast<size_t>(size) : kCopyChunk;
    xstream_read(copy_buffer, chunk);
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

static void xextract_link() {
  xstream_read_string(entry_name);  // the link target
  xmake_parent_dirs(target_path);
  (void)unlink(target_path);
  if (symlink(entry_name, target_path) != 0) fail_open_for_write(target_path);
}

static void xextract_file(unsigned char flags) {
  uint64_t size = xstream_read_size();
  xmake_parent_dirs(target_path);
  FILE* file = fopen(target_path, "wb");
  if (file == nullptr) fail_open_for_write(target_path);
  // Content comes in whole chunks already: a stream buffer would only split
  // each chunk into two writes and cost an fstat and an allocation per file.
  setvbuf(file, nullptr, _IONBF, 0);
  xcopy_content(file, size);
  if (flags & ENTRY_EXECUTABLE) add_execute_bits(file);
  if (fclose(file) != 0) fail_unpack();
}

void xextract_entries() {
  for (;;) {
    xstream_read_string(entry_name);
    if (entry_name[0] == '\0') return;  // the terminator
    xcompose_target_path();
    if (child_program_path[0] == '\0') {
      // target_path always fits a buffer of the same size.
      (void)str_append_bounded(child_program_path, target_path, sizeof child_program_path);
    }
    unsigned char flags;
    xstream_read_byte(&flags);
    if (flags & ENTRY_SYMLINK) {
      xextract_link();
    } else {
      xextract_file(flags);
    }
  }
}
