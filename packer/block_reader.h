// Reads a block back record by record: for list, verify and the tests.
// Structural damage (bad magic, an undecodable or cut frame, a field too
// long for a launcher) is a BlockError; verify adds the stricter checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packer/byte_sink.h"
#include "packer/pack_error.h"

struct ZSTD_DCtx_s;

namespace torvel::pack {

// Damage found in a block or in what a launcher carries beside it.
class BlockError : public PackError {
 public:
  explicit BlockError(const std::string& message) : PackError(Failure::bad_input, message) {}
};

struct Record {
  std::uint64_t number = 0;  // 1 for the first record
  std::string name;
  unsigned char flags = 0;  // as stored, bits 2-7 included
  std::string link_target;
  std::uint64_t size = 0;  // file content length

  bool is_link() const;
  bool is_executable() const;
};

class BlockReader {
 public:
  explicit BlockReader(Bytes block);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next record, or nothing at the terminator. A file's content must be
  // read or skipped before the next call.
  std::optional<Record> next_record();
  void read_content(const std::function<void(Bytes)>& consume);
  void skip_content();

  // After the terminator: decoded bytes that follow it.
  std::uint64_t bytes_after_terminator();

  // The layout around the frame, for strict checks.
  std::optional<std::uint64_t> frame_length() const { return frame_length_; }
  Bytes block() const { return block_; }
  std::uint64_t stream_offset() const { return stream_offset_; }
  // Bytes of the frame the decoder has taken in.
  std::uint64_t frame_bytes_decoded() const { return input_position_; }

 private:
  class RecordStream;
  bool fill_window();
  std::byte read_byte(const char* field);
  void read_exact(std::byte* destination, size_t n, const char* field);
  std::string read_string_field(const char* field);
  [[noreturn]] void fail(const std::string& problem) const;

  Bytes block_;
  std::optional<std::uint64_t> frame_length_;
  ZSTD_DCtx_s* context_;
  size_t input_position_ = 0;
  Bytes input_;
  std::vector<std::byte> window_;
  size_t window_fill_ = 0;
  size_t window_position_ = 0;
  bool frame_complete_ = false;
  std::uint64_t stream_offset_ = 0;
  std::uint64_t content_left_ = 0;
  std::optional<Record> current_;
  std::uint64_t record_number_ = 0;  // of the record being read
};

// The whole content of a block, for tests and small tools.
struct DecodedEntry {
  std::string name;
  unsigned char flags = 0;
  std::string link_target;
  std::string content;
};
std::vector<DecodedEntry> decode_block(Bytes block);

}  // namespace torvel::pack
