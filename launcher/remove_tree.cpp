/*
 * Removes a directory tree depth-first, working from descriptors and single names instead of
 * growing paths. remove_contents lists a directory and hands each name to remove_entry, which
 * unlinks it or goes through remove_directory_at back into remove_contents. The first failure
 * travels up as -1 and leaves the rest in place. A null stop_early marks the plain removal, which
 * neither stops early nor changes permissions.
 */
#include "launcher/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/directory_listing.h"

namespace {

int open_directory_at(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int remove_contents(int directory, bool (*stop_early)());

void make_owned_directory_usable(int parent, const char* name, const struct stat& status) {
  constexpr mode_t kOwnerAll = S_IRWXU;
  // Only missing owner bits are added: mode 0555 becomes 0755. A failure shows when the directory
  // is opened next.
  if (status.st_uid != geteuid() || (status.st_mode & kOwnerAll) == kOwnerAll) return;
  (void)fchmodat(parent, name, (status.st_mode & 07777) | kOwnerAll, 0);
}

int remove_directory_at(int parent, const char* name, const struct stat& status, bool (*stop_early)()) {
  // This must come before the open, which a directory without read permission would refuse.
  if (stop_early != nullptr) make_owned_directory_usable(parent, name, status);
  int child = open_directory_at(parent, name);
  if (child < 0) return -1;
  int result = remove_contents(child, stop_early);
  close(child);
  if (result != 0) return -1;
  (void)unlinkat(parent, name, AT_REMOVEDIR);
  return 0;
}

// A directory goes depth-first; anything else, a link to a directory too,
// is unlinked itself. The listing tells the type on the common file systems,
// so only directories and entries of unknown type cost an fstatat.
int remove_entry(int directory, const char* name, unsigned char listed_type, bool (*stop_early)()) {
  // DT_DIR still needs the fstatat below, as the owner and mode decide whether permissions are
  // repaired.
  if (listed_type != DT_UNKNOWN && listed_type != DT_DIR) return unlinkat(directory, name, 0) == 0 ? 0 : -1;
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(status.st_mode)) return unlinkat(directory, name, 0) == 0 ? 0 : -1;
  return remove_directory_at(directory, name, status, stop_early);
}

int remove_contents(int directory, bool (*stop_early)()) {
  // Each level of nesting keeps its own buffer on the stack and one descriptor open until it
  // returns.
  alignas(8) char buffer[kListingBufferSize];
  DirectoryListing listing{directory, buffer, sizeof buffer};
  unsigned char type;
  // A read error counts as the end of the listing.
  while (const char* name = next_entry(listing, &type)) {
    // Asked before each entry, so a stop takes effect within a deep tree too.
    if (stop_early != nullptr && stop_early()) return -1;
    if (remove_entry(directory, name, type, stop_early) != 0) return -1;
  }
  return 0;
}

}  // namespace

int remove_tree(const char* path) {
  // Fails when path itself is a link, so the link's target is left alone.
  int directory = open_directory_at(AT_FDCWD, path);
  if (directory < 0) return -1;
  int result = remove_contents(directory, nullptr);
  close(directory);
  if (result != 0) return -1;
  (void)rmdir(path);
  return 0;
}

int reclaim_tree_at(int parent, const char* name, bool (*stop_early)()) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return -1;
  return remove_directory_at(parent, name, status, stop_early);
}
