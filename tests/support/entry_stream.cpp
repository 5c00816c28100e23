/*
 * Assembles test blocks from the inside out: EntryStream lays records end to end in one string,
 * make_frame compresses that string, and make_block wraps the frame. None of these steps checks
 * whether the records make sense, so broken streams pass through like sound ones. The content
 * generators depend only on length and seed, which gives a test the same bytes in each run.
 */
#include "tests/support/entry_stream.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <memory>
#include <random>
#include <stdexcept>

namespace torvel_test {

namespace {

void check_zstd(size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
  }
}

struct ContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

}  // namespace

// The record is name, NUL, flag byte, 8-byte length, content: file("a", "hi") appends 1 + 1 + 1 +
// 8 + 2 = 13 bytes.
EntryStream& EntryStream::file(std::string_view name, std::string_view content, uint8_t flags) {
  bytes_.append(name);
  bytes_.push_back('\0');
  bytes_.push_back(static_cast<char>(flags));
  bytes_ += u64_le(content.size());
  bytes_.append(content);
  return *this;
}

// A link carries no length; its target ends at a NUL, so link("b", "a") appends 5 bytes.
EntryStream& EntryStream::link(std::string_view name, std::string_view target, uint8_t flags) {
  bytes_.append(name);
  bytes_.push_back('\0');
  bytes_.push_back(static_cast<char>(flags));
  bytes_.append(target);
  bytes_.push_back('\0');
  return *this;
}

EntryStream& EntryStream::end() {
  bytes_.push_back('\0');
  return *this;
}

EntryStream& EntryStream::raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

std::string u64_le(uint64_t value) {
  std::string bytes(8, '\0');
  // The cast keeps the low 8 bits of each shift: 300 (0x12C) becomes 0x2C, 0x01 and six zero
  // bytes, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string sample_content(size_t n, uint32_t seed) {
  std::string content(n, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    // Top four bits of 0 to 5 give the letters a to c; otherwise bits 16 to 23 are the byte.
    state = state * 1103515245u + 12345u;
    // Runs of a few repeated letters between random bytes.
    content[i] = (state >> 28) < 6 ? static_cast<char>('a' + (state >> 29)) : static_cast<char>(state >> 16);
  }
  return content;
}

std::string incompressible_content(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string content(n, '\0');
  for (char& c : content) c = static_cast<char>(generator());
  return content;
}

std::string make_frame(std::string_view content, const FrameOptions& options) {
  std::unique_ptr<ZSTD_CCtx, ContextDeleter> context(ZSTD_createCCtx());
  ZSTD_CCtx* cctx = context.get();
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level), "level");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0),
             "content size");
  if (options.window_log != 0) {
    check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, options.window_log), "window log");
  }
  if (options.content_size) check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx, content.size()), "pledge");

  std::string frame;
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer input = {content.data(), content.size(), 0};
  // Without a pledged size, feeding everything before ending keeps the
  // encoder from sizing the window to the content.
  ZSTD_EndDirective directive = options.content_size ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
    size_t remaining = ZSTD_compressStream2(cctx, &output, &input, directive);
    check_zstd(remaining, "compress");
    frame.append(chunk.data(), output.pos);
    // Under ZSTD_e_continue a result of 0 does not mean the frame is complete, so only a
    // ZSTD_e_end call can finish the loop.
    if (directive == ZSTD_e_continue) {
      if (input.pos == input.size) directive = ZSTD_e_end;
    } else if (remaining == 0) {
      return frame;
    }
  }
}

uint64_t declared_window(std::string_view frame) {
  ZSTD_frameHeader header;
  // A result other than 0 is an error code or the number of bytes still wanted; both are refused.
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0) {
    throw std::runtime_error("not a complete frame header");
  }
  return header.windowSize;
}

std::string make_block_without_trailer(std::string_view frame) {
  return "QJZ" + std::string(frame);
}

std::string make_block(std::string_view frame) {
  // The trailer counts the magic and the frame but not itself: a 100-byte frame gives 103 and a
  // block of 111 bytes.
  return make_block_without_trailer(frame) + u64_le(3 + frame.size());
}

}  // namespace torvel_test
