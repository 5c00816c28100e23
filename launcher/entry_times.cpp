/*
 * Gives unpacked files and links the modification times recorded for their block. The record is
 * checked and kept first, then each entry looks up its time by index, and the entry total is
 * compared with the record's count.
 */
#include "launcher/entry_times.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "launcher/fail.h"
#include "payload/block_format.h"

// Points into the caller's record, not a copy, so that memory must stay valid while times are
// looked up.
static const unsigned char* times_record;
static uint64_t time_count;

void xcheck_entry_times(const unsigned char* record, uint64_t size) {
  // Cleared first, so a block without times does not inherit the previous block's.
  times_record = nullptr;
  time_count = 0;
  if (size == 0) return;
  int64_t count = read_times_record_count(record, size);
  if (count < 0) fail("Error, the block's modification times are damaged.");
  times_record = record;
  time_count = static_cast<uint64_t>(count);
}

// False when the entry has no time to be given.
static bool time_of(uint64_t index, struct timespec times[2]) {
  if (times_record == nullptr || index >= time_count) return false;
  int64_t seconds;
  int64_t nanoseconds;
  read_entry_time(times_record, index, &seconds, &nanoseconds);
  // Access time becomes the present; only the modification time comes from the record.
  times[0] = {0, UTIME_NOW};
  times[1] = {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
  return true;
}

void give_file_its_time(int fd, uint64_t index) {
  struct timespec times[2];
  if (time_of(index, times) && futimens(fd, times) != 0) report_errno("futimens", errno);
}

void give_link_its_time(const char* path, uint64_t index) {
  struct timespec times[2];
  // Without AT_SYMLINK_NOFOLLOW the link's target would be changed instead.
  if (time_of(index, times) && utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0) {
    report_errno("utimensat", errno);
  }
}

void xcheck_entry_time_count(uint64_t entries) {
  // Catches what the lookup passes over silently: with 3 times, a fourth entry (index 3) simply
  // gets none.
  if (times_record == nullptr || entries == time_count) return;
  static char message[128];
  snprintf(message, sizeof message, "Error, the block's modification times are damaged: %llu times for %llu entries.",
           static_cast<unsigned long long>(time_count), static_cast<unsigned long long>(entries));
  fail(message);
}
