// `torvel-pack verify`: the whole block decoded and held to what the packer
// writes, which is stricter than what a launcher accepts. The launcher never
// reads the trailer or what follows the terminator; verify checks both.
#pragma once

#include <cstdint>

#include "packer/byte_sink.h"

namespace torvel::pack {

struct VerifySummary {
  std::uint64_t entries = 0;
  std::uint64_t stream_bytes = 0;
  std::uint64_t block_bytes = 0;
};

// Throws BlockError describing the first problem, naming the record.
VerifySummary verify_block(Bytes block);

}  // namespace torvel::pack
