/*
 * Builds an output directory under a temporary dot name beside its destination and puts it in
 * place with a single rename. The constructor checks the destination, then makes, registers and
 * opens the temporary directory, whose descriptor is what callers fill the tree through. commit()
 * renames it, and the destructor removes the tree unless committed_ says that the rename
 * succeeded.
 */
#include "packer/output_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lowlevel/remove_tree.h"
#include "packer/output_file.h"
#include "packer/pack_error.h"
#include "packer/temp_registry.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// "out/" is "out"; "." and ".." name no directory that could be replaced.
fs::path checked_destination(const fs::path& given) {
  // A trailing slash leaves an empty filename, so the loop goes up until there is one. The
  // relative-path test stops it at "/", which is its own parent and would otherwise loop forever.
  fs::path destination = given;
  while (!destination.has_filename() && destination.has_relative_path()) destination = destination.parent_path();
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") {
    throw PackError(Failure::usage, quote_name(given.native()) +
                    " names no directory that could be made or replaced; name it by its own name");
  }
  return destination;
}

// Every directory lists "." and "..", so the first entry with another name settles the answer.
// `path` must already be known to be a directory.
bool is_empty_directory(const fs::path& path) {
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) throw_create_error("couldn't read " + quote_name(path.native()), errno);
  bool empty = true;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(directory);
  return empty;
}

// Missing, or an empty directory (not a link to one): the rename at the
// end replaces nothing else.
void refuse_occupied(const fs::path& destination) {
  struct stat status;
  // lstat() keeps a link to an empty directory from passing as that directory. Only ENOENT counts
  // as free; another error, such as a parent that can't be searched, is reported.
  if (::lstat(destination.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    throw_create_error("couldn't examine " + quote_name(destination.native()), errno);
  }
  if (S_ISLNK(status.st_mode)) {
    throw PackError(Failure::cannot_create,
                    quote_name(destination.native()) + " is a symbolic link; give a new directory or an empty one");
  }
  if (!S_ISDIR(status.st_mode)) {
    throw PackError(Failure::cannot_create, quote_name(destination.native()) + " exists and is not a directory");
  }
  if (!is_empty_directory(destination)) {
    throw PackError(Failure::cannot_create,
                    quote_name(destination.native()) + " is not empty; give a new directory or an empty one");
  }
}

}  // namespace

OutputDirectory::OutputDirectory(const fs::path& destination) : destination_(checked_destination(destination)) {
  refuse_occupied(destination_);
  // A bare "out" has no parent path, so "." stands in and the pattern is "./.out.XXXXXX". The
  // temporary directory sits beside the destination because rename() can't cross file systems.
  const fs::path parent = destination_.parent_path().empty() ? fs::path(".") : destination_.parent_path();
  std::string pattern = (parent / ("." + destination_.filename().native() + ".XXXXXX")).native();
  // mkdtemp() writes the chosen name into `pattern` itself, so the path may be taken from it only
  // after success. ENOENT here means that the parent is missing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (errno == ENOENT) {
      throw PackError(Failure::cannot_create, quote_name(parent.native()) + " does not exist; only " +
                      quote_name(destination_.native()) + " itself is made");
    }
    throw_create_error("couldn't create a directory beside " + quote_name(destination_.native()), errno);
  }
  temporary_path_ = pattern;
  register_temporary_tree(temporary_path_);
  fd_ = ::open(temporary_path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    // The destructor doesn't run for a constructor that throws, so the directory is removed and
    // unregistered by hand. errno is saved first because the cleanup may overwrite it.
    const int error = errno;
    (void)remove_tree(temporary_path_.c_str());
    unregister_temporary_path(temporary_path_);
    throw_create_error("couldn't open " + quote_name(temporary_path_.native()), error);
  }
}

OutputDirectory::~OutputDirectory() {
  // The descriptor stays open across commit(), since a rename doesn't affect it, and is closed
  // here in either case.
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    (void)remove_tree(temporary_path_.c_str());
    unregister_temporary_path(temporary_path_);
  }
}

// rename() replaces an empty directory at the destination in the same step,
// and fails, replacing nothing, when something else got there meanwhile.
void OutputDirectory::commit() {
  rename_into_place(temporary_path_, destination_);
  // Set only once the rename has returned: if it throws, the destructor still removes the
  // temporary tree.
  committed_ = true;
  unregister_temporary_path(temporary_path_);
}

}  // namespace torvel::pack
