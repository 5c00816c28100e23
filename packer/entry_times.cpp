/*
 * Converts times between seconds, signed 64-bit nanoseconds and the times record, which is a
 * magic, a count and one fixed-size field per entry. Range limits are applied before multiplying,
 * so no conversion to nanoseconds overflows.
 */
#include "packer/entry_times.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "packer/block_reader.h"
#include "packer/pack_error.h"
#include "payload/block_format.h"

namespace torvel::pack {

namespace {

constexpr auto kBillion = static_cast<std::int64_t>(kNanosecondsPerSecond);
// One second short of the limit, leaving room for the nanoseconds added later: the maximum divided
// by a billion is 9223372036, so this is 9223372035.
constexpr std::int64_t kLatestSecond = std::numeric_limits<std::int64_t>::max() / kBillion - 1;
constexpr std::int64_t kEarliestSecond = std::numeric_limits<std::int64_t>::min() / kBillion + 1;

}  // namespace

std::optional<std::int64_t> source_date_epoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view value(text);
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Comparing the end refuses trailing text such as "12x", which from_chars alone would accept as
  // 12.
  if (error != std::errc{} || end != value.data() + value.size() || seconds < 0 || seconds > kLatestSecond) {
    throw PackError(Failure::usage, "SOURCE_DATE_EPOCH " + quote_name(std::string(value)) +
                    " is not a number of seconds since the epoch");
  }
  return seconds * kBillion;
}

std::int64_t recorded_time(const struct timespec& time) {
  if (time.tv_sec > kLatestSecond) return kLatestSecond * kBillion;
  if (time.tv_sec < kEarliestSecond) return kEarliestSecond * kBillion;
  // The nanoseconds count forward even before the epoch: -1 s and 500000000 ns give -500000000.
  return static_cast<std::int64_t>(time.tv_sec) * kBillion + time.tv_nsec;
}

std::vector<std::byte> encode_times_record(const std::vector<std::int64_t>& times, const TimesOptions& options) {
  if (!options.keep) return {};
  // With no entries this is still a header with count 0, unlike the empty result for keep off.
  std::vector<std::byte> record(kTimesHeaderSize + times.size() * kU64FieldSize);
  auto* bytes = reinterpret_cast<unsigned char*>(record.data());
  for (size_t i = 0; i < kTimesMagicSize; ++i) bytes[i] = kTimesMagic[i];
  write_u64_le(times.size(), bytes + kTimesMagicSize);
  for (size_t i = 0; i < times.size(); ++i) {
    // Only lowers: a time already earlier than the newest allowed stays as it is.
    const std::int64_t time = options.newest ? std::min(times[i], *options.newest) : times[i];
    write_u64_le(static_cast<std::uint64_t>(time), bytes + kTimesHeaderSize + i * kU64FieldSize);
  }
  return record;
}

std::vector<std::int64_t> decode_times_record(Bytes record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  const std::int64_t count = read_times_record_count(bytes, record.size());
  // A negative count is how the reader reports a damaged record.
  if (count < 0) {
    throw BlockError("the modification times record of " + std::to_string(record.size()) +
                     " bytes behind the block is damaged (not \"QJT\", a count and that many times)");
  }
  std::vector<std::int64_t> times(static_cast<size_t>(count));
  for (size_t i = 0; i < times.size(); ++i) {
    times[i] = read_entry_time_nanoseconds(bytes, i);
  }
  return times;
}

}  // namespace torvel::pack
