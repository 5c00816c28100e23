#include "packer/block_writer.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>

#include "packer/entry_stream.h"
#include "packer/pack_error.h"
#include "payload/block_format.h"

namespace torvel::pack {

namespace {

// Input is handed to zstd in fixed pieces, whatever sizes write() sees.
constexpr size_t kCompressInputChunk = 1 << 20;

// The options were checked before compression started, so zstd refusing
// anything but memory is torvel-pack's own fault.
void check_zstd(size_t result, const char* what) {
  if (!ZSTD_isError(result)) return;
  const Failure failure = ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? Failure::io : Failure::internal;
  throw PackError(failure, std::string("compression failed (") + what + "): " + ZSTD_getErrorName(result));
}

// zstd's own job size is four windows, which cuts a 45 MB stream at the
// default window into jobs of 16, 16 and 13 MB: two cores then wait on the
// last one. Quarters keep one, two and four cores evenly busy, and the
// frame still depends only on the stream, never on the number of workers.
// Larger streams are cut into jobs of at most 16 MiB: every worker holds a
// job's input and output and zstd keeps one more job's input in hand, so
// this bounds the packer's memory at any size (16 workers at the default
// level stay below 1 GiB) and costs a large block a fraction of a percent.
constexpr std::uint64_t kJobsPerFrame = 4;
constexpr std::uint64_t kMaxJobSize = std::uint64_t{16} << 20;

// Each job re-reads a quarter of a window of the data before it; the full
// window (zstd's choice at high levels) costs a sixth more work on two
// cores for a block smaller by less than 0.1%.
constexpr int kJobOverlapLog = 7;

int job_size_for(std::uint64_t stream_size) {
  const std::uint64_t quarter = (stream_size + kJobsPerFrame - 1) / kJobsPerFrame;
  return static_cast<int>(std::min(quarter, kMaxJobSize));  // zstd raises a small size to its minimum
}

// What the workers together may hold. Each holds a compression context of
// the level and window's size, and a job's input and output, and zstd keeps
// about one job's input more per worker in hand; more threads than fit run
// as fewer workers, which changes the time and never the frame.
constexpr std::uint64_t kWorkersMemoryBudget = std::uint64_t{768} << 20;

int workers_for(const BlockOptions& options, int job_size) {
  ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
  if (params == nullptr) throw PackError(Failure::io, "compression failed: couldn't allocate the compressor");
  (void)ZSTD_CCtxParams_setParameter(params, ZSTD_c_compressionLevel, options.level);
  (void)ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, options.window_log);
  const size_t context = ZSTD_estimateCCtxSize_usingCCtxParams(params);
  ZSTD_freeCCtxParams(params);
  check_zstd(context, "memory estimate");
  const std::uint64_t per_worker = context + 3 * static_cast<std::uint64_t>(job_size);
  const std::uint64_t fit = std::max<std::uint64_t>(1, kWorkersMemoryBudget / per_worker);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(options.threads), fit));
}

}  // namespace

int default_thread_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

void check_block_options(const BlockOptions& options) {
  const int max_level = ZSTD_maxCLevel();
  if (options.level < kMinLevel || options.level > max_level) {
    throw PackError(Failure::usage, "--level " + std::to_string(options.level) + " is out of range " +
                    std::to_string(kMinLevel) + ".." + std::to_string(max_level));
  }
  if (options.window_log < kMinWindowLog || options.window_log > kMaxWindowLog) {
    throw PackError(Failure::usage, "--window-log " + std::to_string(options.window_log) + " is out of range " +
                    std::to_string(kMinWindowLog) + ".." + std::to_string(kMaxWindowLog) +
                    " (launchers refuse windows above 2^" + std::to_string(kMaxWindowLog) + ")");
  }
  if (options.threads < 1) {
    throw PackError(Failure::usage, "--threads " + std::to_string(options.threads) + " must be at least 1");
  }
}

BlockWriter::BlockWriter(ByteSink& out, const BlockOptions& options, std::uint64_t stream_size,
                         ProgressCallback progress)
    : out_(out), context_(ZSTD_createCCtx()), stream_size_(stream_size), progress_(std::move(progress)) {
  if (context_ == nullptr) throw PackError(Failure::io, "compression failed: couldn't allocate the compressor");
  check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, options.level), "level");
  check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, options.window_log), "window log");
  check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum");
  check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0),
             "content size");
  // Never 0 workers: single-threaded zstd makes a different (equally valid)
  // frame, and the block must not depend on --threads.
  const int job_size = job_size_for(stream_size);
  check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, workers_for(options, job_size)), "threads");
  check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, job_size), "job size");
  check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_overlapLog, kJobOverlapLog), "job overlap");
  // Without a declared size zstd keeps the window the options ask for; with
  // one it may shrink the window to fit the content.
  if (options.content_size) check_zstd(ZSTD_CCtx_setPledgedSrcSize(context_, stream_size), "content size");
  input_.reserve(kCompressInputChunk);
  output_.resize(ZSTD_CStreamOutSize());
  out_.write(std::as_bytes(std::span(kBlockMagic)));
}

BlockWriter::~BlockWriter() { ZSTD_freeCCtx(context_); }

void BlockWriter::write(Bytes bytes) {
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), kCompressInputChunk - input_.size());
    input_.insert(input_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (input_.size() == kCompressInputChunk) {
      compress(input_, false);
      input_.clear();
    }
  }
}

void BlockWriter::compress(Bytes input, bool end_frame) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  const ZSTD_EndDirective directive = end_frame ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    ZSTD_outBuffer out{output_.data(), output_.size(), 0};
    const size_t remaining = ZSTD_compressStream2(context_, &out, &in, directive);
    check_zstd(remaining, "stream");
    out_.write({output_.data(), out.pos});
    done_.bytes_out += out.pos;
    report_progress();
    const bool input_taken = in.pos == in.size;
    if (end_frame ? remaining == 0 : input_taken) break;
  }
}

// Input handed to the workers is not yet compressed; what they have
// consumed is, and it grows inside a job as well.
void BlockWriter::report_progress() {
  if (!progress_) return;
  const ZSTD_frameProgression progression = ZSTD_getFrameProgression(context_);
  progress_({progression.consumed, done_.bytes_out, stream_size_});
}

std::uint64_t BlockWriter::finish() {
  // The last data goes in with e_continue and the frame is ended with empty
  // input: a first call with e_end would take zstd's one-shot path, which
  // ignores the workers.
  compress(input_, false);
  input_.clear();
  compress({}, true);
  const std::uint64_t trailer_value = kBlockMagicSize + done_.bytes_out;
  unsigned char trailer[kBlockTrailerSize];
  write_u64_le(trailer_value, trailer);
  out_.write(std::as_bytes(std::span(trailer)));
  return trailer_value + kBlockTrailerSize;
}

BlockSummary write_block(const std::vector<SourceEntry>& entries, const BlockOptions& options, ByteSink& out,
                         ProgressCallback progress) {
  BlockSummary summary;
  summary.stream_size = entry_stream_size(entries);
  BlockWriter writer(out, options, summary.stream_size, std::move(progress));
  std::vector<std::int64_t> times;
  write_entry_stream(entries, writer, &times);
  summary.block_size = writer.finish();
  summary.times_record = encode_times_record(times, options.times);
  std::vector<std::vector<LoaderRoom>> rooms;
  rooms.reserve(entries.size());
  for (const SourceEntry& entry : entries) {
    for (const LoaderRoom& room : entry.loader_rooms) {
      if (entry.kind != EntryKind::file || !room_inside_content({0, room.offset, room.size}, entry.size)) {
        throw PackError(Failure::internal, "a loader room of " + quote_name(entry.name) + " lies outside its content");
      }
    }
    rooms.push_back(entry.loader_rooms);
  }
  summary.rooms_record = encode_rooms_record(rooms, options.loader);
  return summary;
}

}  // namespace torvel::pack
