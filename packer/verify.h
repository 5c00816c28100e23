// `torvel-pack verify`: the whole block decoded and held to what the packer
// writes, which is stricter than what a launcher accepts. The launcher never
// reads the trailer or what follows the terminator; verify checks both, and
// decodes the frame to its end, where zstd compares its checksum.
#pragma once

#include <cstdint>

#include "packer/byte_sink.h"

namespace torvel::pack {

struct VerifySummary {
  std::uint64_t entries = 0;
  std::uint64_t stream_bytes = 0;
  std::uint64_t block_bytes = 0;
  // The frame ends with a checksum of its content, and the content decoded
  // matched it. Without one, a changed byte of content goes unnoticed.
  bool checksum = false;
};

// Throws BlockError describing the first problem, naming the record.
VerifySummary verify_block(Bytes block);

// The times record behind a block of `entries` entries, when there is
// one: whole, sound, and one time for each entry. Throws BlockError.
void verify_times(Bytes times, std::uint64_t entries);

}  // namespace torvel::pack
