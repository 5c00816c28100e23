// The entry stream: one record per entry, then the terminator.
#pragma once

#include <cstdint>
#include <vector>

#include "packer/byte_sink.h"
#include "packer/source_tree.h"

namespace torvel::pack {

// Exact length of the stream write_entry_stream produces, known before any
// file is read so the frame can declare it.
std::uint64_t entry_stream_size(const std::vector<SourceEntry>& entries);

// Refuses a file whose size differs from the scan, or changes while read.
// Each entry's modification time goes to `times`, in entry order: a file's
// as it was read, a link's as it was scanned.
void write_entry_stream(const std::vector<SourceEntry>& entries, ByteSink& out,
                        std::vector<std::int64_t>* times = nullptr);

}  // namespace torvel::pack
