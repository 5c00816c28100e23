/*
 * Writes a file under a temporary name beside its destination and renames it into place when
 * complete. The constructor creates and registers the temporary file, write() and write_at() fill
 * it, and commit() closes it, sets its mode and renames it, in that order. All writing must come
 * before commit(), which gives up the descriptor. The destructor unlinks whatever was not
 * committed.
 */
#include "packer/output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packer/pack_error.h"
#include "packer/temp_registry.h"

namespace torvel::pack {

namespace fs = std::filesystem;

void write_all(int fd, Bytes bytes, const fs::path& name) {
  while (!bytes.empty()) {
    // write() may take fewer bytes than asked: if 4 of 10 are taken, the next turn offers the
    // other 6. A call interrupted before writing anything is repeated.
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_system_error("couldn't write " + quote_name(name.native()), errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
}

mode_t current_umask() {
  // The only way to read the umask is to set it; the packer does this
  // before it starts any thread of its own.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

OutputFile::OutputFile(fs::path destination, mode_t mode)
    : destination_(std::move(destination)), mode_(mode) {
  // "out/" has an empty filename, which leaves nothing to build the temporary name from or to
  // rename to.
  if (destination_.filename().empty()) {
    throw PackError(Failure::cannot_create, "output " + quote_name(destination_.native()) + " names a directory");
  }
  std::string pattern = (destination_.parent_path() / ("." + destination_.filename().native() + ".XXXXXX")).native();
  if (destination_.parent_path().empty()) pattern = "." + destination_.filename().native() + ".XXXXXX";
  // mkostemp() fills in the X's in place, so "dir/app" becomes "dir/.app." and six characters. The
  // file starts out readable and writable by its owner only, until commit() sets the mode.
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw_create_error("couldn't create a file beside " + quote_name(destination_.native()), errno);
  temporary_path_ = pattern;
  register_temporary_path(temporary_path_);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    ::unlink(temporary_path_.c_str());
    unregister_temporary_path(temporary_path_);
  }
}

void OutputFile::write(Bytes bytes) { write_all(fd_, bytes, temporary_path_); }

void OutputFile::write_at(std::uint64_t offset, Bytes bytes) {
  while (!bytes.empty()) {
    // pwrite() leaves the descriptor's position alone, so a later write() still continues where
    // the last one ended.
    const ssize_t wrote = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw_system_error("couldn't write " + quote_name(temporary_path_.native()), errno);
    bytes = bytes.subspan(static_cast<size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
}

void OutputFile::commit() {
  const int fd = fd_;
  // Cleared before close(), so the destructor can't close the same number again when close()
  // fails. Some file systems report a failed write only at close, hence the check.
  fd_ = -1;
  if (::close(fd) != 0) throw_system_error("couldn't write " + quote_name(temporary_path_.native()), errno);
  // chmod() ignores the umask, so it is applied by hand: 0777 under 022 gives 0755. Doing this
  // before the rename means that the destination never shows the temporary mode.
  if (::chmod(temporary_path_.c_str(), mode_ & ~current_umask()) != 0) {
    throw_system_error("couldn't set the mode of " + quote_name(temporary_path_.native()), errno);
  }
  rename_into_place(temporary_path_, destination_);
  committed_ = true;
  unregister_temporary_path(temporary_path_);
}

void rename_into_place(const fs::path& temporary, const fs::path& destination) {
  // An existing file at the destination is replaced in one step. On failure the temporary stays,
  // and the owning object's destructor removes it.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    throw_create_error("couldn't rename " + quote_name(temporary.native()) + " to " + quote_name(destination.native()),
                       errno);
  }
}

}  // namespace torvel::pack
