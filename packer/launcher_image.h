// A launcher written from the one torvel-pack carries (prebuilt_launcher.h):
// its packing options record written into the record's room, the block's
// bytes straight into the output where the block's empty section lies, and
// what follows that section in the file (symbol and string tables, section
// headers) moved behind them. The block is thus written once, however
// large, and nothing ever holds it in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "packer/block_digest.h"
#include "packer/byte_sink.h"
#include "packer/output_file.h"
#include "packer/pack_options.h"

namespace torvel::pack {

// Receives the block's bytes in order; commit() puts the times record and
// the loader rooms record behind them (none when empty), completes the launcher and renames it into
// place, mode 0755 under the umask. Without commit() nothing is left
// behind. The constructor refuses options that do not fit
// the record's room, before anything is written.
class LauncherWriter : public ByteSink {
 public:
  LauncherWriter(Bytes prebuilt, const LauncherOptions& options, const std::filesystem::path& output);
  void write(Bytes bytes) override;
  void commit(Bytes times = {}, Bytes rooms = {});

  // Where the prebuilt file keeps what is changed, found and checked when
  // it is read: the layout payload/empty_block.S and the linker produce.
  struct Layout {
    std::uint64_t block_offset;       // the block section's file offset: where the block goes
    std::uint64_t block_section_header;
    std::uint64_t block_segment_header;
    std::uint64_t size_symbol_entry;  // in the symbol table
    std::uint64_t reference_length;   // the reference record's block length word
    std::uint64_t reference_times;    // its times record length word
    std::uint64_t reference_rooms;    // and its loader rooms record length word
    std::uint64_t options_record;     // the record's room
    std::uint64_t options_capacity;
    std::uint64_t options_length;     // the record's used length word
  };

 private:
  std::vector<std::byte> image_;  // the prebuilt file, patched
  Layout layout_;
  OutputFile out_;
  std::uint64_t block_size_ = 0;
  // A caching launcher's copy name ends in the block's digest: where its
  // digits lie in the image, and the digest as the block goes by.
  std::uint64_t cache_digest_ = 0;
  std::optional<BlockDigest> digest_;
};

}  // namespace torvel::pack
