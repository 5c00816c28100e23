#include "packer/extract_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "packer/block_checks.h"
#include "packer/entry_times.h"
#include "packer/loader_rooms.h"
#include "packer/locate_block.h"
#include "packer/output_directory.h"
#include "packer/output_file.h"
#include "packer/pack_error.h"
#include "packer/verify.h"
#include "payload/block_format.h"
#include "payload/unpacked_mode.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// Directories below the root get what a launcher gives them.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0666;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  // The descriptor closed here, with close's error, for a file just written.
  int close() { return ::close(std::exchange(fd_, -1)); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The entry's modification time, as a launcher gives it, when the file
// keeps times: `index` counts entries from 0 in stream order; the entry is
// `name` in `directory`, complete (a file's content written and closed, so
// nothing changes its time afterwards); a link keeps its own time, not its
// target's. The access time is that of the extraction.
void apply_entry_time(const std::vector<std::int64_t>& times, std::uint64_t index, int directory,
                      const std::string& name, const fs::path& shown) {
  if (index >= times.size()) return;  // no times, or fewer than entries: refused after the last
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  split_entry_time(times[index], &seconds, &nanoseconds);
  const struct timespec both[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::utimensat(directory, name.c_str(), both, AT_SYMLINK_NOFOLLOW) != 0) {
    throw_system_error("couldn't set the modification time of " + quote_name(shown.native()), errno);
  }
}

// The mode a launcher gives the file; it was created 0666 under the umask.
void add_execute_bits(int fd, const fs::path& shown) {
  struct stat status;
  if (::fstat(fd, &status) != 0) throw_system_error("couldn't examine " + quote_name(shown.native()), errno);
  if (::fchmod(fd, executable_entry_mode(status.st_mode)) != 0) throw_system_error("couldn't set the mode of " + quote_name(shown.native()), errno);
}

// The directories entries go into, made on demand one component at a time
// below the root's descriptor, each opened without following a link: an
// entry can reach nothing outside the root, whatever the block says. The
// checks already refuse such names; this holds even where they would not.
class TreeWriter {
 public:
  TreeWriter(int root, fs::path shown_as) : root_(root), shown_as_(std::move(shown_as)) {}

  // The open directory that holds `name`; the name's last component is
  // `leaf`.
  int directory_of(const std::string& name, std::string& leaf) {
    const size_t slash = name.rfind('/');
    leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
    if (parent.empty()) return root_;
    if (parent != cached_parent_ || cached_.get() < 0) {
      cached_ = open_directories(parent);
      cached_parent_ = parent;
    }
    return cached_.get();
  }

  fs::path shown(const std::string& name) const { return shown_as_ / name; }

 private:
  UniqueFd open_directories(const std::string& parent) {
    UniqueFd current;
    size_t start = 0;
    for (;;) {
      const size_t end = parent.find('/', start);
      const std::string component = parent.substr(start, end - start);
      const int at = current.get() < 0 ? root_ : current.get();
      const fs::path shown_directory = shown(parent.substr(0, end));
      if (::mkdirat(at, component.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        throw_system_error("couldn't create the directory " + quote_name(shown_directory.native()), errno);
      }
      const int next = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) throw_system_error("couldn't open the directory " + quote_name(shown_directory.native()), errno);
      current.reset(next);
      if (end == std::string::npos) return current;
      start = end + 1;
    }
  }

  int root_;
  fs::path shown_as_;
  std::string cached_parent_;
  UniqueFd cached_;
};

void make_file(CheckedBlockReader& reader, const Record& record, TreeWriter& tree, const ExtractProgress& progress,
               const std::vector<std::int64_t>& times, RoomWalker& rooms) {
  std::string leaf;
  const int directory = tree.directory_of(record.name, leaf);
  const fs::path shown = tree.shown(record.name);
  UniqueFd file(::openat(directory, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (file.get() < 0) throw_system_error("couldn't create " + quote_name(shown.native()), errno);
  std::vector<std::byte> filled;
  std::uint64_t at = 0;
  reader.read_content([&](Bytes bytes) {
    if (rooms.entry_has_rooms()) {
      filled.assign(bytes.begin(), bytes.end());
      rooms.pass(filled.data(), at, filled.size());
      at += filled.size();
      bytes = filled;
    }
    write_all(file.get(), bytes, shown);
    if (progress) progress(reader.frame_bytes_decoded(), reader.frame_length());
  });
  if (record.is_executable()) add_execute_bits(file.get(), shown);
  if (file.close() != 0 && errno != EINTR) throw_system_error("couldn't write " + quote_name(shown.native()), errno);
  apply_entry_time(times, record.number - 1, directory, leaf, shown);
}

void make_link(const Record& record, TreeWriter& tree, const std::vector<std::int64_t>& times) {
  std::string leaf;
  const int directory = tree.directory_of(record.name, leaf);
  if (::symlinkat(record.link_target.c_str(), directory, leaf.c_str()) != 0) {
    throw_system_error("couldn't create the link " + quote_name(tree.shown(record.name).native()), errno);
  }
  apply_entry_time(times, record.number - 1, directory, leaf, tree.shown(record.name));
}

}  // namespace

ExtractSummary extract_block(Bytes block, Bytes times_record, Bytes rooms_record, int root, const fs::path& shown_as,
                             const fs::path& unpacked_as, const ExtractProgress& progress) {
  const std::vector<std::int64_t> times =
      times_record.empty() ? std::vector<std::int64_t>{} : decode_times_record(times_record);
  const DecodedRooms decoded = decode_rooms_record(rooms_record);
  RoomWalker rooms(decoded, decoded.empty() ? std::string() : loader_path_below(unpacked_as.native(), decoded.place));
  CheckedBlockReader reader(block);
  TreeWriter tree(root, shown_as);
  ExtractSummary summary;
  ListTotals& totals = summary.totals;
  while (auto record = reader.next_record()) {
    rooms.begin_entry(*record);
    if (record->is_link()) {
      make_link(*record, tree, times);
      ++totals.links;
    } else {
      make_file(reader, *record, tree, progress, times, rooms);
      ++totals.files;
      totals.executables += record->is_executable() ? 1 : 0;
      totals.content_bytes += record->size;
    }
    if (progress) progress(reader.frame_bytes_decoded(), reader.frame_length());
  }
  const VerifySummary checked = reader.finish();
  verify_times(times_record, checked.entries);
  rooms.finish(checked.entries);
  summary.checksum = checked.checksum;
  totals.block_bytes = checked.block_bytes;
  return summary;
}

ExtractSummary extract_packed_file(const fs::path& file, const fs::path& directory, const ExtractProgress& progress) {
  const MappedFile mapped(file);
  const LocatedBlock located = locate_block(mapped.bytes(), file);
  check_carried_layout(mapped.bytes(), file);
  OutputDirectory output(directory);
  ExtractSummary summary;
  try {
    // The path the launcher would write: the directory's own, from the root
    // down, without links or dots, as the tree's programs will find it.
    const fs::path unpacked_as = fs::weakly_canonical(fs::absolute(output.destination()));
    summary = extract_block(located.block, located.times, located.rooms, output.fd(), output.destination(),
                            unpacked_as, progress);
    check_options_record(located);
  } catch (const BlockError& error) {
    throw PackError(error.failure(), quote_name(file.native()) + ": " + error.what());
  }
  output.commit();
  return summary;
}

}  // namespace torvel::pack
