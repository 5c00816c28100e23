// Finds the block in what list and verify are given: a block file as
// written by `torvel-pack block`, or a packed launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "packer/byte_sink.h"

namespace torvel::pack {

// A whole file, mapped read-only.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  Bytes bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

struct LocatedBlock {
  Bytes block;
  // The times record behind the block: empty when the file keeps none.
  // Whether it is sound is for decode_times_record to say.
  Bytes times;
  // The loader rooms record behind that: empty when the file has none.
  // Whether it is sound is for decode_rooms_record to say.
  Bytes rooms;
  bool in_executable = false;
  std::uint64_t file_offset = 0;
  // The packing options record, in a launcher that carries one.
  std::optional<Bytes> options_record;
};

// In an executable the block is found through the symbols the link step
// defines; without a symbol table, through its section, whose last 8 bytes
// hold the block's length; the times record lies between the block and
// that length, padded to 8 bytes, and the loader rooms record behind the
// times record. The packing options record is found the
// same way, through its own symbols or section; an executable may lack it.
// Any other file that begins with the block's magic is taken as a block
// file: the block, then its times record and its loader rooms record
// when the block's frame and trailer end before the file does; without a packing options record. What
// follows the magic is the block reader's to judge, so a damaged block is
// told apart from a file that never was one. An executable without a
// block, or another file, is refused as not a packed file.
LocatedBlock locate_block(Bytes file, const std::filesystem::path& path);

// Whether `file` begins as every block file does, with the block's magic.
bool starts_as_block_file(Bytes file);

// Throws PackError: "<path>" is not a packed file (no block found).
[[noreturn]] void refuse_unpacked_file(const std::filesystem::path& path);

// For verify: in an executable, the symbols and the section through which
// the block is found must agree, and so must the packing options record's:
// the data symbol at the section's start, the length in its last 8 bytes
// just after the data (8-aligned), the size symbol at that length. Throws
// PackError naming `path` at the first disagreement. Without a symbol table
// the section alone is checked; a block file has nothing to check.
void check_carried_layout(Bytes file, const std::filesystem::path& path);

}  // namespace torvel::pack
