// A launcher as the linker made it, its block's section still empty, and
// the block put into it: the block's bytes go straight into the output
// where the section lies, and what follows the section in the file (symbol
// and string tables, section headers) moves behind them. The block is thus
// written once, however large, and no tool ever holds it in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "packer/block_digest.h"
#include "packer/byte_sink.h"
#include "packer/output_file.h"

namespace torvel::pack {

// Receives the block's bytes in order; commit() completes the launcher and
// renames it into place, mode 0755 under the umask. Without commit()
// nothing is left behind.
class LauncherWriter : public ByteSink {
 public:
  LauncherWriter(const std::filesystem::path& linked, const std::filesystem::path& output);
  void write(Bytes bytes) override;
  void commit();

  // Where the linked file keeps what is changed, found and checked when
  // it is read: the layout block_assembly.cpp and the linker produce.
  struct Layout {
    std::uint64_t block_offset;       // the block section's file offset: where the block goes
    std::uint64_t block_section_header;
    std::uint64_t block_segment_header;
    std::uint64_t size_symbol_entry;  // in the symbol table, when the file has one
    std::uint64_t reference_length;   // the reference record's length word
    // A caching launcher's copy name ends in the block's digest, written
    // as zeros by the link step: where those zeros lie, or 0.
    std::uint64_t cache_digest;
  };

 private:
  std::vector<std::byte> image_;  // the linked file, patched at commit()
  Layout layout_;
  OutputFile out_;
  std::uint64_t block_size_ = 0;
  std::optional<BlockDigest> digest_;
};

}  // namespace torvel::pack
