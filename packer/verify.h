// `torvel-pack verify`: the whole block decoded and held to what the packer
// writes, which is stricter than what a launcher accepts. The launcher never
// reads the trailer or what follows the terminator; verify checks both, and
// decodes the frame to its end, where zstd compares its checksum. The checks
// themselves are block_checks.h's; extract makes the same.
#pragma once

#include <filesystem>
#include <string>

#include "packer/block_checks.h"
#include "packer/byte_sink.h"
#include "packer/locate_block.h"

namespace torvel::pack {

// Throws BlockError describing the first problem, naming the record; with
// a loader rooms record, also the first room that does not lie in a
// regular file's content, over a path ended by NUL, or names an entry past
// the last.
VerifySummary verify_block(Bytes block, Bytes rooms = {});

// A launcher's packing options record, once its block is sound: decoded
// whole, and its cached copies' name, which is all a copy is found by,
// made from this block's digest. Throws BlockError; a block file has
// nothing to check.
void check_options_record(const LocatedBlock& located);

// The warning for a frame without a checksum, after verify or extract.
std::string no_checksum_warning(const std::filesystem::path& file);

// The times record behind a block of `entries` entries, when there is
// one: whole, sound, and one time for each entry. Throws BlockError.
void verify_times(Bytes times, std::uint64_t entries);

}  // namespace torvel::pack
