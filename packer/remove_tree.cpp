#include "packer/remove_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace torvel::pack {

namespace {

// One listing buffer a level: the walk's depth is bounded by the longest
// name an entry may have, and so is the stack it takes.
constexpr size_t kListingBufferSize = 512;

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

int open_directory_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool remove_entry(int directory, const char* name);

// One pass over the listing; returns whether it removed anything. Removing
// while listing may make a file system skip names, so the caller passes
// again until a pass removes nothing.
bool remove_listed(int directory) {
  alignas(8) char buffer[kListingBufferSize];
  bool removed = false;
  for (;;) {
    const long filled = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
    if (filled <= 0) return removed;
    for (long offset = 0; offset < filled;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if (!is_dot_or_dot_dot(entry->d_name) && remove_entry(directory, entry->d_name)) removed = true;
    }
  }
}

void remove_contents(int directory) {
  while (remove_listed(directory)) {
    if (::lseek(directory, 0, SEEK_SET) != 0) return;
  }
}

// Anything but a directory, a link to one too, is unlinked itself.
bool remove_entry(int directory, const char* name) {
  if (::unlinkat(directory, name, 0) == 0) return true;
  if (errno != EISDIR) return false;
  const int child = open_directory_at(directory, name);
  if (child < 0) return false;
  remove_contents(child);
  ::close(child);
  return ::unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

}  // namespace

bool remove_tree(const char* path) noexcept {
  const int directory = open_directory_at(AT_FDCWD, path);
  if (directory < 0) return false;
  remove_contents(directory);
  ::close(directory);
  return ::rmdir(path) == 0;
}

}  // namespace torvel::pack
