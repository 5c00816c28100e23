/*
 * Walks a directory by parsing raw getdents64 records out of the caller's buffer, refilling it
 * once offset reaches filled.
 */
#include "lowlevel/directory_listing.h"

#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Must match the record layout the kernel writes.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

const char* next_entry(DirectoryListing& listing, unsigned char* type) {
  for (;;) {
    if (listing.offset >= listing.filled) {
      listing.filled = syscall(SYS_getdents64, listing.fd, listing.buffer, listing.capacity);
      listing.offset = 0;
      if (listing.filled <= 0) {
        listing.failed = listing.filled < 0;
        // Leaves the listing empty, so a further call asks the kernel again.
        listing.filled = 0;
        return nullptr;
      }
    }
    const auto* entry = reinterpret_cast<const LinuxDirent64*>(listing.buffer + listing.offset);
    // Records vary in length; d_reclen leads to the next one.
    listing.offset += entry->d_reclen;
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    if (type != nullptr) *type = entry->d_type;
    return entry->d_name;
  }
}
