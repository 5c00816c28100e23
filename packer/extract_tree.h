// `torvel-pack extract`: the tree a block file or a packed launcher carries,
// written into a new directory without running anything. Every record is
// held to verify's checks before it is written, the frame and trailer after
// the last one, and the directory appears complete or not at all. Files get
// the modes a launcher gives them; links are made as links, and nothing is
// ever created through one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "packer/byte_sink.h"
#include "packer/list.h"

namespace torvel::pack {

struct ExtractSummary {
  ListTotals totals;
  // As verify says it: without one, changed content goes unnoticed.
  bool checksum = false;
};

// Bytes of the frame decoded so far, of all of them.
using ExtractProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes the records of `block` below the open directory `root`, each
// checked first and given its time from `times_record` when there is one
// (checked whole first, and to hold one time an entry after the last);
// messages name an entry as `shown_as`/NAME. With a loader rooms record,
// each room is filled, as a launcher fills it, with the loader's path below
// `unpacked_as`, the directory's final absolute path. Throws
// BlockError for the block's first problem, PackError for an entry that
// cannot be written; what was written by then is the caller's to remove.
ExtractSummary extract_block(Bytes block, Bytes times_record, Bytes rooms_record, int root,
                             const std::filesystem::path& shown_as, const std::filesystem::path& unpacked_as,
                             const ExtractProgress& progress = {});

// The whole command: `file` found and checked as verify does (a launcher's
// layout and options record included), its tree in `directory`, which must
// be missing or empty. Throws PackError naming the file or the directory;
// then `directory` is as it was, and nothing is left beside it.
ExtractSummary extract_packed_file(const std::filesystem::path& file, const std::filesystem::path& directory,
                                   const ExtractProgress& progress = {});

}  // namespace torvel::pack
