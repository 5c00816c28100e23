// A block read back and held to what the packer writes, record by record:
// verify reads it through to the end, extract writes each record as it
// passes. Both see the same first problem, worded the same.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "packer/block_reader.h"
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

// Every check throws BlockError describing the problem, naming the record.
class CheckedBlockReader {
 public:
  // Checks the magic and the frame header at once.
  explicit CheckedBlockReader(Bytes block);

  // The next record, checked against the ones before it (a name no later
  // entry may land inside a link or file through, no name leaving the
  // tree), or nothing at the terminator. A file's content must be read or
  // skipped before the next call.
  std::optional<Record> next_record();
  void read_content(const std::function<void(Bytes)>& consume) { reader_.read_content(consume); }
  void skip_content() { reader_.skip_content(); }

  // After the terminator: the frame decoded to its very end, where zstd
  // compares its checksum, and the trailer.
  VerifySummary finish();

  // How far the decoder has come through the frame, for progress.
  std::uint64_t frame_bytes_decoded() const { return reader_.frame_bytes_decoded(); }
  std::uint64_t frame_length() const { return reader_.frame_length().value_or(reader_.block().size()); }

 private:
  // Names seen so far, and what each one is, so that a later entry cannot
  // land inside a link or a file, or clash with a directory.
  class NameRegistry {
   public:
    // Returns a problem, or an empty string.
    std::string add(const Record& record);

   private:
    std::set<std::string> files_;
    std::set<std::string> links_;
    std::set<std::string> directories_;
  };

  BlockReader reader_;
  NameRegistry names_;
  VerifySummary summary_;
};

}  // namespace torvel::pack
