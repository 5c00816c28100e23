/*
 * Holds a decoded block to rules stricter than decoding needs and throws at the first breach. The
 * frame header is checked on construction, each record as it is read, first alone and then against
 * the names before it, and the frame's end and the trailer once the records are through. A caller
 * therefore takes records until none is returned and only then asks for the summary, whose counts
 * build up along the way.
 */
#include "packer/block_checks.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <fmt/core.h>
#include <zstd.h>

#include <string>

#include "packer/pack_error.h"
#include "payload/block_format.h"

namespace torvel::pack {

namespace {

// The frame header after zstd's 4-byte magic: the descriptor byte, then,
// unless the frame is a single segment, the window descriptor.
constexpr size_t kFrameMagicSize = 4;
constexpr unsigned kDescriptorUnusedBit = 0x10;
constexpr unsigned kDescriptorSingleSegment = 0x20;
constexpr unsigned kWindowMantissaBits = 0x07;

// Walks the name component by component. The last one runs to the end of the string, so "a/"
// yields an empty final component and is refused like "a//b".
std::string name_problem(const std::string& name) {
  if (name.starts_with("/")) return "the name is absolute";
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view component = std::string_view(name).substr(start, end - start);
    if (component.empty()) return "the name has an empty component";
    if (component == "." || component == "..") return "the name has a \"" + std::string(component) + "\" component";
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// Judges a record by itself and returns the first problem, or an empty string. Only the record
// numbered 1 must be an executable file, since it is the one to run.
std::string record_problem(const Record& record) {
  if ((record.flags & ~ENTRY_KNOWN_FLAGS) != 0) return "flags " + std::to_string(record.flags) + " have unknown bits set";
  if (std::string problem = name_problem(record.name); !problem.empty()) return problem;
  if (record.is_link() && record.link_target.empty()) return "the link target is empty";
  if (record.number == 1 && record.is_link()) return "the first entry, the program to run, is a link";
  if (record.number == 1 && !record.is_executable()) return "the first entry, the program to run, is not executable";
  return {};
}

[[noreturn]] void refuse(const Record& record, const std::string& problem) {
  throw BlockError("record " + std::to_string(record.number) + " (" + quote_name(record.name) + "): " + problem);
}

// What the decoder does not hold a header to: the descriptor's unused bit,
// which encoders leave clear and decoders ignore, and a window other than
// the power of two the packer always declares. Either decodes as before, so
// only this check tells such damage. Returns whether the frame ends with a
// checksum. A header zstd cannot read is left to the decoder to report.
bool check_frame_header(Bytes block) {
  const Bytes frame = block.subspan(kBlockMagicSize);
  ZSTD_frameHeader header;
  // Nonzero covers both an error and a header that is cut short; past here the descriptor byte is
  // known to exist.
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0) return false;
  if (header.frameType != ZSTD_frame) throw BlockError("the block holds a skippable frame, not the frame of entries");
  const unsigned descriptor = std::to_integer<unsigned>(frame[kFrameMagicSize]);
  if ((descriptor & kDescriptorUnusedBit) != 0) {
    throw BlockError(fmt::format("the frame header has its unused bit set (descriptor {:#04x})", descriptor));
  }
  // The low three bits add eighths to a power of two: 0x59 declares 2^21 plus one eighth of it,
  // 2359296 bytes. A single-segment frame has no such byte, so that test must come first.
  if ((descriptor & kDescriptorSingleSegment) == 0 &&
      (std::to_integer<unsigned>(frame[kFrameMagicSize + 1]) & kWindowMantissaBits) != 0) {
    throw BlockError("the frame header declares a window of " + std::to_string(header.windowSize) +
                     " bytes, which is not a power of two");
  }
  return header.checksumFlag != 0;
}

// Decodes what is left of the frame, to its very end: only there does zstd
// compare the content with the frame's checksum.
void check_frame_end(BlockReader& reader) {
  const std::uint64_t extra = reader.bytes_after_terminator();
  if (extra != 0) throw BlockError("the frame holds " + std::to_string(extra) + " bytes after the terminator");
  if (reader.frame_length() && reader.frame_bytes_decoded() != *reader.frame_length()) {
    throw BlockError("the frame's content ends after " + std::to_string(reader.frame_bytes_decoded()) + " of its " +
                     std::to_string(*reader.frame_length()) + " bytes");
  }
}

void check_trailer(const BlockReader& reader) {
  const Bytes block = reader.block();
  if (!reader.frame_length()) throw BlockError("the end of the frame cannot be found");
  const std::uint64_t expected = kBlockMagicSize + *reader.frame_length();
  // Cannot wrap: the frame's length was measured inside this same block, after the magic.
  const std::uint64_t left = block.size() - expected;
  if (left < kBlockTrailerSize) {
    throw BlockError("the trailer is missing: " + std::to_string(left) + " of " + std::to_string(kBlockTrailerSize) + " bytes after the frame");
  }
  if (left > kBlockTrailerSize) {
    throw BlockError(std::to_string(left - kBlockTrailerSize) + " bytes follow the trailer");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
  if (!has_sound_trailer(bytes, block.size())) {
    const std::uint64_t value = read_u64_le(bytes + expected);
    throw BlockError("the trailer holds " + std::to_string(value) + ", not the frame's end " + std::to_string(expected));
  }
}

}  // namespace

// Taking "a/b/c" records "a" and "a/b" as directories and "a/b/c" as a file or link. A clash is
// thus caught in either order: a later "a" meets the directory, and after a file "a" a later "a/b"
// meets the file.
std::string CheckedBlockReader::NameRegistry::add(const Record& record) {
  if (files_.contains(record.name) || links_.contains(record.name)) return "the name is stored twice";
  if (directories_.contains(record.name)) return "the name is a directory of an earlier entry";
  for (size_t slash = record.name.find('/'); slash != std::string::npos; slash = record.name.find('/', slash + 1)) {
    const std::string parent = record.name.substr(0, slash);
    if (links_.contains(parent)) return "the name lies below the link " + quote_name(parent) + " stored earlier";
    if (files_.contains(parent)) return "the name lies below the file " + quote_name(parent) + " stored earlier";
    directories_.insert(parent);
  }
  (record.is_link() ? links_ : files_).insert(record.name);
  return {};
}

CheckedBlockReader::CheckedBlockReader(Bytes block) : reader_(block) {
  // reader_ is built first and has thrown unless the magic is there, so the header check can step
  // over it.
  summary_.checksum = check_frame_header(block);
}

std::optional<Record> CheckedBlockReader::next_record() {
  std::optional<Record> record = reader_.next_record();
  if (!record) return record;
  if (std::string problem = record_problem(*record); !problem.empty()) refuse(*record, problem);
  if (std::string problem = names_.add(*record); !problem.empty()) refuse(*record, problem);
  // Counted only after both checks pass; the terminator is not counted.
  ++summary_.entries;
  return record;
}

// Call it once next_record has returned nothing: records still unread would be counted as bytes
// after the terminator. The frame's end comes before the trailer, so a checksum mismatch is
// reported ahead of a trailer problem.
VerifySummary CheckedBlockReader::finish() {
  if (summary_.entries == 0) throw BlockError("the block holds no entries, so there is no program to run");
  summary_.stream_bytes = reader_.stream_offset();
  check_frame_end(reader_);
  check_trailer(reader_);
  summary_.block_bytes = reader_.block().size();
  return summary_;
}

}  // namespace torvel::pack
