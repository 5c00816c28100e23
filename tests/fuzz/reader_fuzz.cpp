// The reader and the record parsing over arbitrary blocks and entry
// streams, with extraction recording instead of writing. What the launcher
// did is compared with an independent reading of the same decoded bytes.
//
// Input: a 5-byte header, then the payload.
//   mode        bit 0: the payload is the block itself (magic, frame and
//                      trailer, as given); otherwise it is an entry stream,
//                      framed here
//               bit 1: (entry stream) a file record of about one window
//                      goes first, so the records behind it straddle the
//                      window's end at an offset the input chooses
//               bit 2: (entry stream) the frame carries a checksum
//               bit 3: (entry stream) the frame declares its content size
//   dir length  target_dir is 16 * this + 2 characters long
//   shift       two bytes: the padding record's size around one window
//   window log  (entry stream) 10 + this % 11
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extraction_sink.h"
#include "launcher/block_reader.h"
#include "launcher/extract.h"
#include "launcher/child.h"
#include "launcher/run_directory.h"
#include "payload/block_format.h"

namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kFieldLimit = 1024;  // a name or link target, NUL included
constexpr size_t kPathLimit = 4095;
constexpr size_t kMaxDecoded = 64u << 20;
constexpr uint64_t kMaxFuzzedWindow = 8u << 20;

using extraction_sink::Written;

// ---------------------------------------------------------------- inputs

std::string entry_stream_block(const uint8_t* header, const uint8_t* payload, size_t size) {
  std::string stream;
  if (header[0] & 2) {
    size_t pad = kDecodeWindowSize - 1024 + ((header[2] | header[3] << 8) % 2048);
    stream.append("p\0\0", 3);
    uint64_t pad_size = pad;
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>(pad_size >> (8 * i)));
    stream.append(pad, 'x');
  }
  stream.append(reinterpret_cast<const char*>(payload), size);

  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, (header[0] & 4) ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, (header[0] & 8) ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 10 + header[4] % 11);
  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  size_t frame_size;
  if (header[0] & 8) {
    frame_size = ZSTD_compress2(context, frame.data(), frame.size(), stream.data(), stream.size());
  } else {
    // Streamed, so the frame carries no content size.
    ZSTD_inBuffer in = {stream.data(), stream.size(), 0};
    ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
    while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) != 0) {
    }
    frame_size = out.pos;
  }
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(frame_size)) abort();
  frame.resize(frame_size);

  std::string block(reinterpret_cast<const char*>(kBlockMagic), kBlockMagicSize);
  block += frame;
  uint64_t trailer = kBlockMagicSize + frame.size();
  for (int i = 0; i < 8; ++i) block.push_back(static_cast<char>(trailer >> (8 * i)));
  return block;
}

// --------------------------------------------------- the reading expected

// Every byte the reader could ever obtain: nothing when the trailer does
// not name the frame's end; otherwise the decoder called over the frame
// alone, with a window-sized output, until it fails, completes the frame,
// or the input is used up and a call leaves the window unfilled. A frame
// completed before its input is used up hands out nothing of that call.
struct Decoded {
  std::string bytes;
  bool input_used_up = false;
  bool cut_off = false;  // more than kMaxDecoded bytes; the rest unread
  // The trailer names the frame's end, and the frame decodes whole to
  // exactly there, its checksum, if any, matched.
  bool frame_sound = false;
};

Decoded decode_all(const std::string& block) {
  Decoded decoded;
  const size_t frame_end = block.size() - kBlockTrailerSize;
  if (read_u64_le(reinterpret_cast<const unsigned char*>(block.data() + frame_end)) != frame_end) {
    return decoded;
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string window(kDecodeWindowSize, '\0');
  ZSTD_inBuffer in = {block.data() + kBlockMagicSize, frame_end - kBlockMagicSize, 0};
  bool filled = false;
  bool completed = false;
  while ((in.pos < in.size || filled) && decoded.bytes.size() < kMaxDecoded) {
    ZSTD_outBuffer out = {window.data(), window.size(), 0};
    size_t result = ZSTD_decompressStream(context, &out, &in);
    filled = out.pos == out.size;
    if (ZSTD_isError(result)) break;
    if (result == 0 && in.pos != in.size) break;
    decoded.bytes.append(window.data(), out.pos);
    if (result == 0) {
      completed = true;
      break;
    }
  }
  decoded.input_used_up = in.pos == in.size;
  decoded.cut_off = decoded.bytes.size() >= kMaxDecoded;
  decoded.frame_sound = completed &&
                        ZSTD_findFrameCompressedSize(block.data() + kBlockMagicSize, frame_end - kBlockMagicSize) ==
                            frame_end - kBlockMagicSize;
  ZSTD_freeDCtx(context);
  return decoded;
}

enum class Ending {
  kTerminator,
  kDecodeFailure,
  kFieldTooLong,
  kFieldTooLongOrDecodeFailure,  // the field fills exactly what there is
  kPathTooLong,
  kOpenFailure,
  kOverEarlierLink,
};

struct Expected {
  std::vector<Written> written;
  Ending ending = Ending::kTerminator;
  std::string failing_path;   // kOpenFailure, kOverEarlierLink
  std::string failing_name;   // kPathTooLong
  std::optional<std::string> program_path;
  size_t stream_end = 0;  // kTerminator: the offset just after it
};

class ExpectedReading {
 public:
  ExpectedReading(const std::string& bytes, const std::string& directory)
      : bytes_(bytes), directory_(directory), directories_{directory} {}

  Expected run() {
    for (;;) {
      std::string name;
      if (!field(name)) return result_;
      if (name.empty()) {
        result_.stream_end = position_;
        return result_;
      }
      std::string path = directory_ + "/" + name;
      if (path.size() > kPathLimit) {
        result_.failing_name = name;
        return end(Ending::kPathTooLong);
      }
      if (!result_.program_path) result_.program_path = path;
      if (position_ >= bytes_.size()) return end(Ending::kDecodeFailure);
      uint8_t flags = static_cast<uint8_t>(bytes_[position_++]);
      if (flags & ENTRY_SYMLINK) {
        std::string target;
        if (!field(target)) return result_;
        make_parents(path);
        if (target.empty() || path.back() == '/' || directories_.count(path) != 0) {
          result_.failing_path = path;
          return end(Ending::kOpenFailure);
        }
        result_.written.push_back({Written::kLink, path, {}, target, -1, 0});
        links_.insert(path);
        continue;
      }
      if (bytes_.size() - position_ < 8) return end(Ending::kDecodeFailure);
      uint64_t size = 0;
      for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(bytes_[position_ + i]);
      position_ += 8;
      make_parents(path);
      if (path.back() == '/' || directories_.count(path) != 0) {
        result_.failing_path = path;
        return end(Ending::kOpenFailure);
      }
      if (links_.count(path) != 0) {
        result_.failing_path = path;
        return end(Ending::kOverEarlierLink);
      }
      size_t available = bytes_.size() - position_;
      size_t taken = size < available ? static_cast<size_t>(size) : available;
      // Execute bits come after the last byte has been written.
      int mode = (flags & ENTRY_EXECUTABLE) && taken == size ? 0745 : -1;
      result_.written.push_back({Written::kFile, path, bytes_.substr(position_, taken), {}, mode, 0});
      position_ += taken;
      if (taken < size) return end(Ending::kDecodeFailure);
    }
  }

 private:
  Expected& end(Ending ending) {
    result_.ending = ending;
    return result_;
  }

  // Every directory above path down to one already there (the cut points
  // are the slashes after the first character), as the stand-in file
  // system ends up holding them.
  void make_parents(const std::string& path) {
    std::string directory = path;
    for (;;) {
      size_t cut = directory.rfind('/');
      if (cut == std::string::npos || cut == 0) return;
      directory.resize(cut);
      if (!directories_.insert(directory).second) return;
    }
  }

  // A NUL-terminated field; false when the reading ends in it.
  bool field(std::string& text) {
    size_t left = bytes_.size() - position_;
    size_t nul = bytes_.find('\0', position_);
    if (nul != std::string::npos && nul - position_ < kFieldLimit) {
      text = bytes_.substr(position_, nul - position_);
      position_ = nul + 1;
      return true;
    }
    if (left > kFieldLimit) end(Ending::kFieldTooLong);
    else if (left == kFieldLimit) end(Ending::kFieldTooLongOrDecodeFailure);
    else end(Ending::kDecodeFailure);
    return false;
  }

  const std::string& bytes_;
  std::string directory_;
  std::set<std::string> directories_;
  std::set<std::string> links_;
  size_t position_ = 0;
  Expected result_;
};

// ------------------------------------------------------------- comparing

[[noreturn]] void mismatch(const char* what, const std::string& detail = {}) {
  fprintf(stderr, "reader_fuzz: %s %s\n", what, detail.c_str());
  abort();
}

bool same(const Written& a, const Written& b) {
  return a.kind == b.kind && a.path == b.path && a.content == b.content &&
         a.link_target == b.link_target && a.mode == b.mode;
}

// The launcher stopped early: what it wrote must be where the expected
// reading was going, the last file possibly cut short.
void check_prefix(const std::vector<Written>& actual, const std::vector<Written>& expected) {
  if (actual.size() > expected.size()) mismatch("wrote more entries than expected");
  for (size_t i = 0; i < actual.size(); ++i) {
    const Written& a = actual[i];
    const Written& e = expected[i];
    if (same(a, e)) continue;
    bool last = i + 1 == actual.size();
    bool cut_short = a.kind == Written::kFile && e.kind == Written::kFile && a.path == e.path &&
                     a.mode == -1 && e.mode == -1 && a.content.size() <= e.content.size() &&
                     e.content.compare(0, a.content.size(), a.content) == 0;
    if (!last || !cut_short) mismatch("entry differs", a.path);
  }
}

std::string stdout_message(const char* text) { return std::string(text) + "\n"; }


void compare(const extraction_sink::Run& run, bool returned, const Expected& expected,
             const Decoded& decoded, const std::string& directory) {
  for (const Written& w : run.written) {
    if (w.path.compare(0, directory.size() + 1, directory + "/") != 0) mismatch("wrote outside", w.path);
    if (w.path.size() > kPathLimit) mismatch("path too long", w.path);
    if (w.largest_write > kCopyChunk) mismatch("write larger than a chunk");
  }
  for (const std::string& d : run.directory_attempts) {
    if (d.compare(0, directory.size() + 1, directory + "/") != 0) mismatch("mkdir outside", d);
  }
  if (expected.program_path && run.written.size() > 0 && *expected.program_path != child_program_path) {
    mismatch("program path", child_program_path);
  }

  // The program is run only from a stream that ends with the frame, at a
  // frame that is complete and matched its checksum.
  const bool stream_sound = decoded.frame_sound && expected.ending == Ending::kTerminator &&
                            expected.stream_end == decoded.bytes.size();
  if (returned && !decoded.cut_off && !stream_sound) mismatch("launch allowed from an unsound stream");

  // Cut off: as far as it went, it went where it should have.
  if (run.capped || decoded.cut_off) {
    check_prefix(run.written, expected.written);
    return;
  }

  const bool decode_failure = run.exited && run.exit_status == 2 &&
                              run.out == stdout_message("Error, couldn't decode attached data.") &&
                              run.err.empty();
  const bool may_fail_decoding = expected.ending == Ending::kDecodeFailure ||
                                 expected.ending == Ending::kFieldTooLongOrDecodeFailure ||
                                 decoded.input_used_up || !stream_sound;
  if (decode_failure && may_fail_decoding) {
    check_prefix(run.written, expected.written);
    return;
  }

  // Otherwise the launcher must have done exactly what was expected.
  if (run.written.size() != expected.written.size()) mismatch("entry count");
  for (size_t i = 0; i < run.written.size(); ++i) {
    if (!same(run.written[i], expected.written[i])) mismatch("entry differs", run.written[i].path);
  }
  switch (expected.ending) {
    case Ending::kTerminator:
      if (!returned || !run.out.empty() || !run.err.empty()) mismatch("no clean end", run.out + run.err);
      return;
    case Ending::kDecodeFailure:
      mismatch("expected a decoding failure", run.out + run.err);
    case Ending::kFieldTooLong:
    case Ending::kFieldTooLongOrDecodeFailure:
      if (!run.exited || run.exit_status != 2 || !run.err.empty() ||
          run.out != stdout_message("Error, entry name or link target longer than 1023 bytes.")) {
        mismatch("expected the long-field failure", run.out + run.err);
      }
      return;
    case Ending::kPathTooLong:
      if (!run.exited || run.exit_status != 2 || !run.out.empty() ||
          run.err != "Error, path of entry '" + expected.failing_name + "' below '" + directory +
                         "' is longer than 4095 characters.\n") {
        mismatch("expected the long-path failure", run.out + run.err);
      }
      return;
    case Ending::kOpenFailure: {
      // The system's reason varies with what stands in the way (a directory,
      // a name ending in "/", an empty link target); it must be there.
      const std::string start = "Error, failed to open '" + expected.failing_path + "' for writing: ";
      if (!run.exited || run.exit_status != 2 || !run.out.empty() || !run.err.starts_with(start) ||
          run.err.size() <= start.size() + 1 || run.err.find('\n') != run.err.size() - 1) {
        mismatch("expected the open failure", run.out + run.err);
      }
      return;
    }
    case Ending::kOverEarlierLink:
      if (!run.exited || run.exit_status != 2 || !run.err.empty() ||
          run.out != "Error, entry '" + expected.failing_path + "' names a link unpacked before it.\n") {
        mismatch("expected the refusal of a file over a link", run.out + run.err);
      }
      return;
  }
}

// ------------------------------------------------------------ the run

void reset_launcher_state(const std::string& directory) {
  for (int i = 0; i < created_dirs_count; ++i) free(created_dirs[i]);
  created_dirs_count = 0;
  child_program_path[0] = '\0';
  target_path[0] = '\0';
  memcpy(target_dir, directory.c_str(), directory.size() + 1);
}

std::string target_directory_of_length(size_t length) {
  std::string directory = "/t";
  while (directory.size() < length) directory += directory.size() % 200 == 0 ? '/' : 'd';
  return directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const uint8_t* header = data;
  std::string block = (header[0] & 1)
                          ? std::string(reinterpret_cast<const char*>(data + kHeaderSize), size - kHeaderSize)
                          : entry_stream_block(header, data + kHeaderSize, size - kHeaderSize);
  // A packed block always has its magic and trailer.
  if (block.size() < kBlockMagicSize + kBlockTrailerSize) return 0;
#ifdef TORVEL_FUZZING
  // Windows of many megabytes cost the sanitizers a large fraction of a
  // second per input; the seeds with the largest windows are replayed by
  // the test suite instead.
  ZSTD_frameHeader frame_header;
  if (ZSTD_getFrameHeader(&frame_header, block.data() + kBlockMagicSize, block.size() - kBlockMagicSize) == 0 &&
      frame_header.windowSize > kMaxFuzzedWindow) {
    return 0;
  }
#endif
  std::string directory = target_directory_of_length(2 + 16u * header[1]);

  reset_launcher_state(directory);
  // Exactly the block's bytes, so a read past its end is caught.
  std::vector<unsigned char> attached(block.begin(), block.end());
  bool returned = false;
  extraction_sink::Run run = extraction_sink::run_guarded(
      [&] {
        xcheck_block(attached.data(), attached.size());
        xallocate_decode_window();
        xcreate_decoder();
        register_created_dir(target_dir);
        point_decoder_at_frame(attached.data(), attached.size());
        if (!xextract_entries()) abort();  // nothing is written, so nothing runs out of room
        xcheck_frame_end();
        returned = true;
      },
      {directory});
  if (decoder_context != nullptr || decode_window != nullptr) release_decoder();

  if (memcmp(block.data(), kBlockMagic, kBlockMagicSize) != 0) {
    if (!run.exited || run.exit_status != 2 ||
        run.out != stdout_message("Error, couldn't find attached data header.")) {
      mismatch("wrong magic accepted");
    }
    return 0;
  }
  Decoded decoded = decode_all(block);
  Expected expected = ExpectedReading(decoded.bytes, directory).run();
  compare(run, returned, expected, decoded, directory);
  return 0;
}
