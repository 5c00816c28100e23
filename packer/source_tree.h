// The application directory as the packer sees it: the entries to store, in
// the order they are stored, checked before a byte is compressed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packer/architecture.h"
#include "packer/machine_needs.h"

namespace torvel::pack {

enum class EntryKind { file, symlink };

// A stretch of a file's content that whoever unpacks it fills with the
// program loader's path there (payload/rooms_record.h).
struct LoaderRoom {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct SourceEntry {
  std::string name;  // below the application directory, "/"-separated, raw bytes
  std::filesystem::path source;
  EntryKind kind = EntryKind::file;
  bool executable = false;
  std::string link_target;  // verbatim, never followed
  std::uint64_t size = 0;   // when scanned; reading checks it still holds
  std::int64_t modified = 0;  // when scanned, as the times record codes it (entry_times.h)
  // Sorted, separate, inside the file's content; none as scanned: the
  // caller that rewrites the file in the block adds them.
  std::vector<LoaderRoom> loader_rooms;
  // The bytes stored in place of the file's when the packer rewrote it in
  // memory (`size` is theirs); `source` is the file they were made from,
  // never changed.
  std::shared_ptr<const std::vector<std::byte>> content{};
};

struct ScanOptions {
  std::filesystem::path main;         // relative to the application directory
  std::vector<std::string> excludes;  // glob patterns, see matches_exclude
  // The file being written. Below the application directory it, and the
  // temporary files written beside it (".NAME.XXXXXX"), are left out: a
  // second build would otherwise carry the first.
  std::filesystem::path output;
  // Directories below the top the packed command's LD_LIBRARY_PATH names:
  // the needs report searches them as the loader will.
  std::vector<std::string> library_path{};
};

struct SourceTree {
  std::vector<SourceEntry> entries;  // the main program first, the rest sorted by name bytes
  std::vector<std::string> warnings;
  std::vector<std::string> left_out;  // names below the directory that are the output
  // The interpreter the main program names ("#!" line or PT_INTERP), if any.
  std::string main_interpreter;
  // The processor the main program is for, when it is an ELF program.
  std::optional<Architecture> main_architecture;
  // What the entries need from the machine; its warnings are among
  // `warnings`.
  MachineNeeds needs;
  // What the needs were worked out from, one node per entry.
  TreeFacts facts;
};

SourceTree scan_source_tree(const std::filesystem::path& directory, const ScanOptions& options);

// The entry for the file or link at `path`, of the status lstat gave, to
// be stored as `name`. Throws PackError for anything else, a field too
// long, or a file that cannot be read.
SourceEntry make_source_entry(const std::string& name, const std::filesystem::path& path, const struct stat& status);

// A pattern without "/" is matched against each entry's own name (so "*.pyc"
// and "__pycache__" work at any depth); one with "/" against the whole path
// below the application directory. An excluded directory takes everything
// below it along.
bool matches_exclude(const std::string& pattern, const std::string& name);

}  // namespace torvel::pack
