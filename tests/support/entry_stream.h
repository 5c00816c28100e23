// The one way the tests build blocks by hand: an entry stream of records
// (sound ones, or any bytes at all for broken ones), one zstd frame made
// with the library directly under the options a test asks for, and the
// block around it. block_of(stream) does all three; make_frame and
// make_block serve the tests that take a frame or block apart.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace torvel_test {

// Appends records in stream order. Flags are written as given, so a test
// can set bits the reader must ignore.
class EntryStream {
 public:
  EntryStream& file(std::string_view name, std::string_view content, uint8_t flags = 0);
  EntryStream& link(std::string_view name, std::string_view target, uint8_t flags = 2);
  // The empty name that ends the stream.
  EntryStream& end();
  // Anything else: bytes after the terminator, broken records.
  EntryStream& raw(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The u64 little-endian field of the format (sizes, the trailer).
std::string u64_le(uint64_t value);

// Content of n bytes from a fixed generator: different for each seed,
// mildly compressible, so frames hold several blocks.
std::string sample_content(size_t n, uint32_t seed = 1);

// n random bytes from a fixed generator: no encoder can shrink them, so a
// frame stores them as they are, and a byte flipped in the frame lands in
// the content at a place the test knows.
std::string incompressible_content(size_t n, uint32_t seed);

struct FrameOptions {
  int level = 3;
  // 0: the level's default. Only meaningful without a content size, which
  // lets the encoder shrink the window to the content.
  int window_log = 0;
  bool content_size = true;
  bool checksum = false;
};

// Exactly one zstd frame holding content.
std::string make_frame(std::string_view content, const FrameOptions& options = {});

// The window the frame header declares (for a single-segment frame, its
// content size).
uint64_t declared_window(std::string_view frame);

// "QJZ", the frame, then the trailer holding 3 + frame length.
std::string make_block(std::string_view frame);
// The same without the trailer.
std::string make_block_without_trailer(std::string_view frame);

inline std::string block_of(const EntryStream& stream, const FrameOptions& options = {}) {
  return make_block(make_frame(stream.bytes(), options));
}

}  // namespace torvel_test
