// The modification times a packed file keeps (payload/block_format.h): taken
// from each entry as it is stored, clamped to SOURCE_DATE_EPOCH when that is
// set, coded into the times record that follows the block, and read back
// for verify, list and extract.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "packer/byte_sink.h"

namespace torvel::pack {

// What the record keeps: nothing with `keep` off; with `newest`, no time
// later than it (nanoseconds since the epoch).
struct TimesOptions {
  bool keep = true;
  std::optional<std::int64_t> newest;
};

// SOURCE_DATE_EPOCH, whole seconds since the epoch, as nanoseconds; none
// when the variable is unset or empty. Throws PackError for any other
// value that is not such a number.
std::optional<std::int64_t> source_date_epoch();

// A file system time as the record codes it, clamped to the years it can
// hold.
std::int64_t recorded_time(const struct timespec& time);

// The record for these times, one per entry in entry order; empty when
// `options` keep none.
std::vector<std::byte> encode_times_record(const std::vector<std::int64_t>& times, const TimesOptions& options);

// The times a record holds. Throws BlockError when it is not a whole,
// sound record.
std::vector<std::int64_t> decode_times_record(Bytes record);

}  // namespace torvel::pack
