// Where bytes go: the compressor, a file, or memory in tests.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace torvel::pack {

using Bytes = std::span<const std::byte>;

inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(Bytes bytes) = 0;
};

class MemorySink : public ByteSink {
 public:
  void write(Bytes bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
  std::vector<std::byte> data;
};

}  // namespace torvel::pack
