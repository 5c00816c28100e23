/*
 * Writes the entries one after another as name, flags and then either a link target or a sized
 * content, and computes that length beforehand. The two public functions must agree byte for byte,
 * so a change to the record's layout has to be made in both. Content comes from memory when the
 * entry carries it, otherwise from the file on disk, which is compared with its scanned size and
 * with its own status before and after reading. A problem throws after part of the stream may have
 * reached the sink, so the output is usable only when the call returns.
 */
#include "packer/entry_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "packer/entry_times.h"
#include "packer/pack_error.h"
#include "payload/block_format.h"

namespace torvel::pack {

namespace {

constexpr size_t kFileReadChunk = 1 << 20;

void write_string_field(ByteSink& out, const std::string& text) {
  out.write(as_bytes(text));
  // The length is given because a view made from the bare literal would stop at the NUL and be
  // empty.
  out.write(as_bytes(std::string_view("\0", 1)));
}

void write_u64(ByteSink& out, std::uint64_t value) {
  unsigned char bytes[kU64FieldSize];
  write_u64_le(value, bytes);
  out.write(std::as_bytes(std::span(bytes)));
}

unsigned char flags_of(const SourceEntry& entry) {
  if (entry.kind == EntryKind::symlink) return ENTRY_SYMLINK;
  return entry.executable ? ENTRY_EXECUTABLE : 0;
}

class OpenFile {
 public:
  explicit OpenFile(const SourceEntry& entry) : path_(entry.source) {
    // O_NOFOLLOW makes the open fail if the file's last path component has become a link since the
    // scan.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw_open_error("couldn't read " + quote_name(path_.native()), errno);
  }
  // Runs only after a successful open, since a constructor that throws leaves no object to
  // destroy; the descriptor is therefore valid here.
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  struct stat status() const {
    struct stat status;
    if (::fstat(fd_, &status) != 0) throw_system_error("couldn't examine " + quote_name(path_.native()), errno);
    if (!S_ISREG(status.st_mode)) {
      throw PackError(Failure::bad_input, quote_name(path_.native()) + " is no longer a regular file");
    }
    return status;
  }

  size_t read(std::byte* buffer, size_t capacity) {
    for (;;) {
      // May return fewer bytes than asked, and 0 only at the end of the file or for a zero
      // capacity; a read interrupted by a signal is tried again.
      ssize_t got = ::read(fd_, buffer, capacity);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) throw_system_error("couldn't read " + quote_name(path_.native()), errno);
    }
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

[[noreturn]] void throw_size_changed(const SourceEntry& entry) {
  throw PackError(Failure::bad_input, quote_name(entry.source.native()) + " changed size while it was being packed");
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file written to while it was read, even at the same size, holds a mix
// of old and new bytes: its times tell, as they move with every write.
void check_unchanged(const SourceEntry& entry, const struct stat& before, const struct stat& after) {
  if (after.st_size != before.st_size) throw_size_changed(entry);
  if (!same_time(after.st_mtim, before.st_mtim) || !same_time(after.st_ctim, before.st_ctim) ||
      after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
    throw PackError(Failure::bad_input, quote_name(entry.source.native()) + " changed while it was being packed");
  }
}

// Returns the file's modification time.
std::int64_t write_file_content(const SourceEntry& entry, ByteSink& out) {
  OpenFile file(entry);
  const struct stat before = file.status();
  // Tested before anything of the content is written, because the size field and entry_stream_size
  // both use the scanned size.
  if (static_cast<std::uint64_t>(before.st_size) != entry.size) throw_size_changed(entry);
  write_u64(out, entry.size);
  auto buffer = std::make_unique<std::byte[]>(kFileReadChunk);
  std::uint64_t left = entry.size;
  while (left > 0) {
    // Never asks for more than is left, so a growing file cannot put more bytes into the stream
    // than its size field declares.
    const size_t want = left < kFileReadChunk ? static_cast<size_t>(left) : kFileReadChunk;
    const size_t got = file.read(buffer.get(), want);
    // The file ended before the declared size was reached.
    if (got == 0) throw_size_changed(entry);
    out.write({buffer.get(), got});
    left -= got;
  }
  // The size field is already written: a file that grew cannot be stored.
  if (file.read(buffer.get(), 1) != 0) throw_size_changed(entry);
  // A second look at the same descriptor, taken after the last read so that it covers the whole
  // copy.
  check_unchanged(entry, before, file.status());
  return recorded_time(before.st_mtim);
}

// Bytes the packer made in memory from the file: they were read from it
// whole, so only the file's modification time is taken from it now.
std::int64_t write_made_content(const SourceEntry& entry, ByteSink& out) {
  // A different length would contradict both the size field and the total declared for the stream.
  if (entry.content->size() != entry.size) {
    throw PackError(Failure::internal, "the bytes made for " + quote_name(entry.name) + " are not of its size");
  }
  write_u64(out, entry.size);
  out.write(*entry.content);
  return entry.modified;
}

}  // namespace

std::uint64_t entry_stream_size(const std::vector<SourceEntry>& entries) {
  std::uint64_t total = 1;  // the terminator
  for (const SourceEntry& entry : entries) {
    // Name, its NUL and the flags byte. With an 8-byte size field, a 5-byte file named "a/b" takes
    // 3 + 1 + 1 + 8 + 5 = 18 bytes, so a stream of it alone is 19 with the terminator.
    total += entry.name.size() + 1 + 1;
    if (entry.kind == EntryKind::symlink) {
      total += entry.link_target.size() + 1;
    } else {
      total += kU64FieldSize + entry.size;
    }
  }
  return total;
}

void write_entry_stream(const std::vector<SourceEntry>& entries, ByteSink& out, std::vector<std::int64_t>* times) {
  if (times != nullptr) times->reserve(entries.size());
  for (const SourceEntry& entry : entries) {
    write_string_field(out, entry.name);
    const std::byte flags{flags_of(entry)};
    out.write({&flags, 1});
    // Stays as scanned for a link; the content writers below replace it for a file.
    std::int64_t modified = entry.modified;
    if (entry.kind == EntryKind::symlink) {
      write_string_field(out, entry.link_target);
    } else {
      modified = entry.content ? write_made_content(entry, out) : write_file_content(entry, out);
    }
    if (times != nullptr) times->push_back(modified);
  }
  // Lies where the next name would begin, so an entry with an empty name would start with the same
  // byte.
  const std::byte terminator{0};
  out.write({&terminator, 1});
}

}  // namespace torvel::pack
