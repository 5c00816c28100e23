// The entries of an open directory, read through a buffer of the caller's:
// no allocation, safe in a signal handler. "." and ".." are left out.
#pragma once

struct DirectoryListing {
  int fd;
  char* buffer;  // 8-aligned, of the caller's: a bigger one takes fewer calls
  unsigned long capacity;
  long filled = 0;
  long offset = 0;
  bool failed = false;  // a read error ended the listing
};

// The buffer most listings use: small, as a walk holds one per level.
inline constexpr unsigned long kListingBufferSize = 512;

// The next entry's name, valid until the next call, and its type as the
// listing gives it (DT_UNKNOWN on file systems that do not tell); nullptr
// at the end of the listing or on a read error.
const char* next_entry(DirectoryListing& listing, unsigned char* type = nullptr);
