#include "packer/loader_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "packer/locate_block.h"
#include "packer/pack_error.h"
#include "packer/read_at.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// The older table some machines still write first: its magic, then the
// number of its 12-byte entries; the current table follows it, aligned.
constexpr std::string_view kOldMagic = "ld.so-1.7.0";
constexpr std::uint64_t kOldHeaderSize = 16;
constexpr std::uint64_t kOldEntrySize = 12;
constexpr std::uint64_t kCurrentTableAlignment = 8;

// The current table: magic and version, then the entry count, the string
// table's size and the byte order; 48 bytes in all before the entries.
constexpr std::string_view kMagic = "glibc-ld.so.cache";
constexpr std::string_view kVersion = "1.1";
constexpr std::uint64_t kCountOffset = 20;
constexpr std::uint64_t kStringsSizeOffset = 24;
constexpr std::uint64_t kByteOrderOffset = 28;
constexpr std::uint64_t kHeaderSize = 48;

// The byte order the header records: unset (older writers) or little.
constexpr std::uint8_t kByteOrderUnset = 0;
constexpr std::uint8_t kByteOrderLittle = 2;

// One entry: flags, the name's and the path's string offsets (from the
// start of the current table), an unused word, the hwcap word.
struct CacheEntry {
  std::int32_t flags;
  std::uint32_t name;
  std::uint32_t path;
  std::uint32_t unused;
  std::uint64_t hwcap;
};
static_assert(sizeof(CacheEntry) == 24);

class CacheReader {
 public:
  // Only entries of `flags` are kept: an ELF library for the C library of
  // one architecture is the only kind that architecture's loader takes.
  CacheReader(Bytes bytes, const fs::path& file, std::int32_t flags) : bytes_(bytes), file_(file), flags_(flags) {}

  LoaderCache read() {
    const std::uint64_t table = current_table_offset();
    const Bytes current = bytes_.subspan(table);
    if (!starts_with(current, std::string(kMagic) + std::string(kVersion))) {
      fail(starts_with(current, kMagic) ? "its version is not 1.1" : "it does not start as a loader cache");
    }
    if (current.size() < kHeaderSize) fail("its header is cut short");
    const std::uint8_t byte_order = *read_at<std::uint8_t>(current, kByteOrderOffset);
    if (byte_order != kByteOrderUnset && byte_order != kByteOrderLittle) fail("it is not for a little-endian machine");
    const std::uint64_t count = *read_at<std::uint32_t>(current, kCountOffset);
    const std::uint64_t strings_size = *read_at<std::uint32_t>(current, kStringsSizeOffset);
    // Both are 32-bit: neither sum can wrap a 64-bit offset.
    const std::uint64_t strings_start = kHeaderSize + count * sizeof(CacheEntry);
    if (strings_start > current.size()) fail("its " + std::to_string(count) + " entries reach past its end");
    if (strings_size > current.size() - strings_start) fail("its string table reaches past its end");
    const Bytes strings = current.subspan(strings_start, strings_size);

    LoaderCache cache;
    for (std::uint64_t index = 0; index < count; ++index) {
      const CacheEntry entry = *read_at<CacheEntry>(current, kHeaderSize + index * sizeof(CacheEntry));
      const std::string_view name = string_at(strings, strings_start, entry.name, index);
      const std::string_view path = string_at(strings, strings_start, entry.path, index);
      if (entry.flags != flags_ || entry.hwcap != 0) continue;
      cache.libraries[std::string(name)].emplace_back(path);
    }
    return cache;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw PackError(Failure::bad_input, "the loader cache " + quote_name(file_.native()) + " cannot be read: " + why);
  }

  static bool starts_with(Bytes bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
  }

  // Where the current table starts: at 0, or behind the older table.
  std::uint64_t current_table_offset() const {
    if (!starts_with(bytes_, kOldMagic)) return 0;
    const auto count = read_at<std::uint32_t>(bytes_, kOldMagic.size() + 1);
    if (!count) fail("its older table's header is cut short");
    const std::uint64_t end = kOldHeaderSize + std::uint64_t{*count} * kOldEntrySize;
    const std::uint64_t aligned = (end + kCurrentTableAlignment - 1) & ~(kCurrentTableAlignment - 1);
    if (aligned >= bytes_.size())
      fail("its older table's " + std::to_string(*count) + " entries leave no room for the current table");
    return aligned;
  }

  // The string at `offset` from the table's start, which must lie in the
  // string table and end there with a NUL.
  std::string_view string_at(Bytes strings, std::uint64_t strings_start, std::uint64_t offset,
                             std::uint64_t index) const {
    const std::string entry = "entry " + std::to_string(index);
    if (offset < strings_start || offset - strings_start >= strings.size()) {
      fail(entry + " names a string at " + std::to_string(offset) + ", outside its string table");
    }
    const Bytes rest = strings.subspan(offset - strings_start);
    const void* end = std::memchr(rest.data(), 0, rest.size());
    if (end == nullptr) fail(entry + " names a string not ended inside its string table");
    return {reinterpret_cast<const char*>(rest.data()),
            static_cast<size_t>(static_cast<const std::byte*>(end) - rest.data())};
  }

  Bytes bytes_;
  const fs::path& file_;
  std::int32_t flags_;
};

const std::vector<std::string> kNoPaths;

}  // namespace

const std::vector<std::string>& LoaderCache::paths_of(std::string_view name) const {
  const auto found = libraries.find(name);
  return found == libraries.end() ? kNoPaths : found->second;
}

LoaderCache read_loader_cache(Bytes bytes, const fs::path& file, Architecture architecture) {
  return CacheReader(bytes, file, facts_of(architecture).loader_cache_flags).read();
}

LoaderCache load_loader_cache(const fs::path& file, Architecture architecture) {
  struct stat status;
  if (::stat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    throw_open_error("couldn't examine the loader cache " + quote_name(file.native()), errno);
  }
  if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > kLargestLoaderCache) {
    throw PackError(Failure::bad_input, "the loader cache " + quote_name(file.native()) + " cannot be read: it holds " +
                                            std::to_string(status.st_size) + " bytes, more than the " +
                                            std::to_string(kLargestLoaderCache >> 20) + " MiB read");
  }
  const MappedFile mapped(file);
  if (mapped.bytes().size() > kLargestLoaderCache) {
    throw PackError(Failure::bad_input, "the loader cache " + quote_name(file.native()) + " grew while it was read");
  }
  return read_loader_cache(mapped.bytes(), file, architecture);
}

}  // namespace torvel::pack
