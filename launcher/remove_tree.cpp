#include "launcher/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned kListingBufferSize = 2048;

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
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int remove_contents(int directory);

// A directory goes depth-first; anything else, a link to a directory too,
// is unlinked itself.
int remove_entry(int directory, const char* name) {
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(status.st_mode)) return unlinkat(directory, name, 0) == 0 ? 0 : -1;
  int child = open_directory_at(directory, name);
  if (child < 0) return -1;
  int result = remove_contents(child);
  close(child);
  if (result != 0) return -1;
  (void)unlinkat(directory, name, AT_REMOVEDIR);
  return 0;
}

int remove_contents(int directory) {
  alignas(8) char listing[kListingBufferSize];
  for (;;) {
    long got = syscall(SYS_getdents64, directory, listing, sizeof listing);
    if (got <= 0) return 0;  // a read error counts as the end of the listing
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(listing + offset);
      offset += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      if (remove_entry(directory, entry->d_name) != 0) return -1;
    }
  }
}

}  // namespace

int remove_tree(const char* path) {
  int directory = open_directory_at(AT_FDCWD, path);
  if (directory < 0) return -1;
  int result = remove_contents(directory);
  close(directory);
  if (result != 0) return -1;
  (void)rmdir(path);
  return 0;
}
