// Writing the block (laid out in payload/block_format.h): the magic, one zstd
// frame holding the entry stream, and the trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "packer/byte_sink.h"
#include "packer/entry_times.h"
#include "packer/loader_rooms.h"
#include "packer/source_tree.h"

struct ZSTD_CCtx_s;

namespace torvel::pack {

// The packer's defaults, all in one place.
// A level that packs a 100 MB interpreter tree in a few seconds on two
// processors; --best is the level that packs smallest for what it costs
// (bench/levels.md has both trees' tables).
inline constexpr int kDefaultLevel = 9;
inline constexpr int kBestLevel = 18;
inline constexpr int kDefaultWindowLog = 21;
inline constexpr bool kDefaultContentSize = true;
inline constexpr bool kDefaultChecksum = true;
inline constexpr int kMinLevel = 1;
inline constexpr int kMinWindowLog = 10;

int default_thread_count();

struct BlockOptions {
  int level = kDefaultLevel;
  int window_log = kDefaultWindowLog;  // at most kMaxWindowLog, or launchers refuse the frame
  int threads = default_thread_count();
  bool content_size = kDefaultContentSize;
  bool checksum = kDefaultChecksum;
  // The modification times record written behind the block.
  TimesOptions times{};
  // Where the loader lies below the unpacked directory, for the entries
  // with loader rooms; unused when none has any.
  LoaderPlace loader{};
};

// Throws PackError for an option out of range. Everything below takes
// options that passed it: torvel-pack checks them once, before it scans, so
// bad options are refused before any time is spent.
void check_block_options(const BlockOptions& options);

struct CompressionProgress {
  std::uint64_t bytes_in = 0;     // of the entry stream, compressed so far
  std::uint64_t bytes_out = 0;    // of the frame, written so far
  std::uint64_t stream_size = 0;  // of the entry stream, in all
};
using ProgressCallback = std::function<void(const CompressionProgress&)>;

// Takes the entry stream through write(); finish() ends the frame and writes
// the trailer. Output depends only on the stream and the options other than
// `threads`: zstd always runs with at least one worker, and its output is
// the same for every worker count from one up.
class BlockWriter : public ByteSink {
 public:
  BlockWriter(ByteSink& out, const BlockOptions& options, std::uint64_t stream_size,
              ProgressCallback progress = {});
  ~BlockWriter() override;
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  void write(Bytes bytes) override;
  // Returns the block's length.
  std::uint64_t finish();

 private:
  void compress(Bytes input, bool end_frame);
  void report_progress();

  ByteSink& out_;
  ZSTD_CCtx_s* context_;
  std::vector<std::byte> input_;
  std::vector<std::byte> output_;
  std::uint64_t stream_size_;
  ProgressCallback progress_;
  CompressionProgress done_;
};

// Scans nothing, reads the entries and writes the whole block to `out`;
// the times record and the loader rooms record, which go behind the block
// in that order, are returned with the summary for the caller to place.
struct BlockSummary {
  std::uint64_t stream_size = 0;
  std::uint64_t block_size = 0;
  std::vector<std::byte> times_record;  // empty when the options keep no times
  std::vector<std::byte> rooms_record;  // behind the times record; empty when no entry has loader rooms
};
BlockSummary write_block(const std::vector<SourceEntry>& entries, const BlockOptions& options, ByteSink& out,
                         ProgressCallback progress = {});

}  // namespace torvel::pack
