/*
 * Decodes a block's frame piece by piece and cuts the decoded stream into records, so an entry's
 * content need never be in memory whole. Reads draw on one window of decoded bytes, refilled when
 * it has been used up; records, content and the bytes after the terminator share that position, so
 * they must be read in stream order. Most decoding failures carry the number, and when known the
 * name, of the record being read.
 */
#include "packer/block_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "packer/pack_error.h"
#include "payload/block_format.h"
#include "payload/entry_record.h"

namespace torvel::pack {

bool Record::is_link() const { return is_link_entry(flags); }
bool Record::is_executable() const { return is_executable_entry(flags); }

BlockReader::BlockReader(Bytes block) : block_(block), context_(nullptr) {
  if (!has_block_magic(reinterpret_cast<const unsigned char*>(block.data()), block.size())) {
    throw BlockError("the block does not start with \"" +
                     std::string(reinterpret_cast<const char*>(kBlockMagic), kBlockMagicSize) + "\"");
  }
  input_ = block.subspan(kBlockMagicSize);
  // Feed the decoder the frame alone when its end can be found, so the
  // trailer is never mistaken for a second frame; a frame cut short is
  // fed whole and fails in decoding.
  const size_t frame_length = ZSTD_findFrameCompressedSize(input_.data(), input_.size());
  if (!ZSTD_isError(frame_length)) {
    frame_length_ = frame_length;
    input_ = input_.first(frame_length);
  }
  context_ = ZSTD_createDCtx();
  if (context_ == nullptr) throw PackError(Failure::io, "couldn't allocate a decoder");
  window_.resize(ZSTD_DStreamOutSize());
}

BlockReader::~BlockReader() { ZSTD_freeDCtx(context_); }

void BlockReader::fail(const std::string& problem) const {
  std::string where = "record " + std::to_string(record_number_);
  if (current_) where += " (" + quote_name(current_->name) + ")";
  throw BlockError(where + ": " + problem);
}

// Returns true with at least one unread byte in the window, false once the frame is complete and
// its output used up. It loops because zstd can consume input without giving output yet.
bool BlockReader::fill_window() {
  while (window_position_ == window_fill_) {
    if (frame_complete_) return false;
    ZSTD_inBuffer in{input_.data(), input_.size(), input_position_};
    ZSTD_outBuffer out{window_.data(), window_.size(), 0};
    const size_t result = ZSTD_decompressStream(context_, &out, &in);
    if (ZSTD_isError(result)) {
      // Compared once the frame is decoded, whichever record the reader is in.
      if (ZSTD_getErrorCode(result) == ZSTD_error_checksum_wrong) {
        throw BlockError("the decoded content does not match the frame's checksum");
      }
      // The window a frame may declare is bounded, so memory running out
      // for it is the machine's failure, not the block's.
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) {
        throw PackError(Failure::io, std::string("couldn't decode the frame: ") + ZSTD_getErrorName(result));
      }
      fail(std::string("couldn't decode the frame: ") + ZSTD_getErrorName(result));
    }
    const bool made_progress = in.pos != input_position_ || out.pos != 0;
    input_position_ = in.pos;
    window_fill_ = out.pos;
    window_position_ = 0;
    if (result == 0) frame_complete_ = true;
    // With the input used up and nothing left to flush, another call would change nothing, so this
    // also keeps the loop from running forever.
    if (!made_progress && !frame_complete_) fail("the frame is cut short");
  }
  return true;
}

std::byte BlockReader::read_byte(const char* field) {
  if (!fill_window()) fail(std::string("the entry stream ends inside the ") + field);
  ++stream_offset_;
  return window_[window_position_++];
}

// A field may straddle two windows: with 3 bytes unread, an 8-byte request takes those 3, refills
// and goes on with the other 5.
void BlockReader::read_exact(std::byte* destination, size_t n, const char* field) {
  while (n > 0) {
    if (!fill_window()) fail(std::string("the entry stream ends inside the ") + field);
    const size_t take = std::min(n, window_fill_ - window_position_);
    std::memcpy(destination, window_.data() + window_position_, take);
    window_position_ += take;
    stream_offset_ += take;
    destination += take;
    n -= take;
  }
}

std::string BlockReader::read_string_field(const char* field) {
  std::string text;
  for (;;) {
    const char c = static_cast<char>(read_byte(field));
    if (c == '\0') return text;
    // Tested after the NUL, so a field of exactly kMaxEntryFieldLength bytes passes and one byte
    // more fails.
    if (text.size() == kMaxEntryFieldLength) {
      fail(std::string("the ") + field + " is longer than " + std::to_string(kMaxEntryFieldLength) + " bytes");
    }
    text += c;
  }
}

// The decoded stream as the record grammar reads it, into one record;
// a failure names the record once its name is known.
class BlockReader::RecordStream {
 public:
  RecordStream(BlockReader& reader, Record& record) : reader_(reader), record_(record) {}
  bool read_name() {
    record_.name = reader_.read_string_field("name");
    if (record_.name.empty()) return false;
    reader_.current_ = record_;
    return true;
  }
  unsigned char read_flags() { return static_cast<unsigned char>(reader_.read_byte("flags")); }
  void read_link_target() { record_.link_target = reader_.read_string_field("link target"); }
  std::uint64_t read_content_size() {
    unsigned char size_field[kU64FieldSize];
    reader_.read_exact(reinterpret_cast<std::byte*>(size_field), sizeof size_field, "size");
    return read_u64_le(size_field);
  }

 private:
  BlockReader& reader_;
  Record& record_;
};

std::optional<Record> BlockReader::next_record() {
  // Content the caller left unread lies ahead of the next record's name; unless dropped first, its
  // bytes would be read as that name.
  if (current_ && content_left_ > 0) skip_content();
  // Cleared, so that a failure within the next name is not blamed on the previous entry.
  current_.reset();
  Record record;
  record.number = ++record_number_;
  RecordStream stream(*this, record);
  EntryHead head;
  if (!read_entry_head(stream, &head)) return std::nullopt;
  record.flags = head.flags;
  record.size = head.content_size;
  content_left_ = record.size;
  current_ = record;
  return record;
}

// Hands over the content in pieces no larger than the window. Each piece points into the window,
// which the next refill overwrites, so consume must use or copy it before returning. With 10 bytes
// left and 4 unread in the window, it passes 4, refills and goes on with the other 6.
void BlockReader::read_content(const std::function<void(Bytes)>& consume) {
  while (content_left_ > 0) {
    if (!fill_window()) {
      fail("the entry stream ends inside the content, " + std::to_string(content_left_) + " bytes short");
    }
    const size_t take =
        static_cast<size_t>(std::min<std::uint64_t>(content_left_, window_fill_ - window_position_));
    consume({window_.data() + window_position_, take});
    window_position_ += take;
    stream_offset_ += take;
    content_left_ -= take;
  }
}

// Skipping still decodes: the next record can only be reached through the bytes before it.
void BlockReader::skip_content() {
  read_content([](Bytes) {});
}

// Drains the frame and counts what it gives without moving stream_offset_, which therefore still
// marks where the records ended.
std::uint64_t BlockReader::bytes_after_terminator() {
  std::uint64_t extra = 0;
  while (fill_window()) {
    extra += window_fill_ - window_position_;
    window_position_ = window_fill_;
  }
  return extra;
}

// Gathers each entry whole in memory, and stops at the terminator without draining the frame.
std::vector<DecodedEntry> decode_block(Bytes block) {
  BlockReader reader(block);
  std::vector<DecodedEntry> entries;
  while (auto record = reader.next_record()) {
    DecodedEntry entry{record->name, record->flags, record->link_target, {}};
    reader.read_content([&](Bytes bytes) {
      entry.content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace torvel::pack
