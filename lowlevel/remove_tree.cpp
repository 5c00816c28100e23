#include "lowlevel/remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lowlevel/directory_listing.h"

namespace {

int open_directory_at(int parent, const char* name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool remove_directory_at(int parent, const char* name, const struct stat* status, bool (*stop_early)());

void make_owned_directory_usable(int parent, const char* name, const struct stat& status) {
  constexpr mode_t kOwnerAll = S_IRWXU;
  if (status.st_uid != geteuid() || (status.st_mode & kOwnerAll) == kOwnerAll) return;
  (void)fchmodat(parent, name, (status.st_mode & 07777) | kOwnerAll, 0);
}

// A directory goes depth-first; anything else, a link to a directory too,
// is unlinked itself. The listing tells the type on the common file systems,
// so only directories and entries of unknown type cost an fstatat. Whether
// the entry went.
bool remove_entry(int directory, const char* name, unsigned char listed_type, bool (*stop_early)()) {
  if (listed_type != DT_UNKNOWN && listed_type != DT_DIR) return unlinkat(directory, name, 0) == 0;
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(status.st_mode)) return unlinkat(directory, name, 0) == 0;
  return remove_directory_at(directory, name, &status, stop_early);
}

struct Pass {
  bool removed_any = false;
  bool stopped = false;  // stop_early said so
};

// One pass over the listing, from where the descriptor stands. A read
// error counts as the end of the listing.
Pass remove_listed(int directory, bool (*stop_early)()) {
  alignas(8) char buffer[kListingBufferSize];
  DirectoryListing listing{directory, buffer, sizeof buffer};
  Pass pass;
  unsigned char type;
  while (const char* name = next_entry(listing, &type)) {
    if (stop_early != nullptr && stop_early()) {
      pass.stopped = true;
      return pass;
    }
    if (remove_entry(directory, name, type, stop_early)) pass.removed_any = true;
  }
  return pass;
}

// Removing while listing may make a file system skip names: while the
// directory is not empty yet and the last pass removed something, it is
// listed again from the start. The common case, everything gone in one
// pass, costs nothing more than one pass.
bool remove_directory_at(int parent, const char* name, const struct stat* status, bool (*stop_early)()) {
  if (stop_early != nullptr) make_owned_directory_usable(parent, name, *status);
  int directory = open_directory_at(parent, name);
  if (directory < 0) return false;
  bool gone = false;
  for (;;) {
    Pass pass = remove_listed(directory, stop_early);
    if (pass.stopped) break;
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) {
      gone = true;
      break;
    }
    if ((errno != ENOTEMPTY && errno != EEXIST) || !pass.removed_any) break;
    if (lseek(directory, 0, SEEK_SET) != 0) break;
  }
  close(directory);
  return gone;
}

}  // namespace

int remove_tree(const char* path) {
  return remove_directory_at(AT_FDCWD, path, nullptr, nullptr) ? 0 : -1;
}

int reclaim_tree_at(int parent, const char* name, bool (*stop_early)()) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return -1;
  return remove_directory_at(parent, name, &status, stop_early) ? 0 : -1;
}
