// The machine's loader cache (/etc/ld.so.cache), read as the dynamic
// loader reads it to find a library by name before it tries its default
// directories: the "glibc-ld.so.cache" header of version "1.1", its
// entries and its string table, after the older "ld.so-1.7.0" table when
// one comes first. Only the entries of one architecture's loader (its
// cache flags) for the baseline directories are kept: an entry for a glibc-hwcaps subdirectory (or a legacy hwcap one)
// carries a non-zero hwcap and is passed over. The file may be anything:
// every count, offset and string is checked against it, and a file that
// does not hold together is refused whole, naming the file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packer/architecture.h"
#include "packer/byte_sink.h"

namespace torvel::pack {

// A cache larger than this is not read: the machine's holds a few hundred
// entries in some 40 KiB.
constexpr std::uint64_t kLargestLoaderCache = std::uint64_t{64} << 20;

struct LoaderCache {
  // A library's name as a DT_NEEDED asks for it -> the paths the cache
  // gives for it, in the cache's order: the loader takes the first.
  std::map<std::string, std::vector<std::string>, std::less<>> libraries;

  // The paths for `name`; empty when the cache has none.
  const std::vector<std::string>& paths_of(std::string_view name) const;
};

// The cache in `bytes`; `file` names it in messages. Throws PackError
// (bad_input) naming the file and what does not hold together.
LoaderCache read_loader_cache(Bytes bytes, const std::filesystem::path& file,
                              Architecture architecture = Architecture::x86_64);

// The cache at `file`; a machine without one has an empty cache, as the
// loader then goes straight to its directories. Throws PackError when the
// file exists but cannot be read or does not hold together.
LoaderCache load_loader_cache(const std::filesystem::path& file, Architecture architecture = Architecture::x86_64);

}  // namespace torvel::pack
