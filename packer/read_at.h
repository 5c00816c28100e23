// Reading a fixed-size value out of bytes that may be anything, without
// throwing: for the readers that judge or report on a file and must go on
// whatever it holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "packer/byte_sink.h"

namespace torvel::pack {

// The T at base + step: nothing when the sum wraps around or the T does not
// lie whole inside the bytes.
template <typename T>
std::optional<T> read_at(Bytes file, std::uint64_t base, std::uint64_t step = 0) {
  std::uint64_t offset;
  if (__builtin_add_overflow(base, step, &offset)) return std::nullopt;
  if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

}  // namespace torvel::pack
