// The launcher's block reader: every byte of the entry stream comes out in
// order whatever the read sizes and frame options, fields that straddle
// the end of the decode window included; the frame must end right after
// the terminator, complete, its checksum matched; frames it must not take (cut short, damaged, too large a window,
// needing a dictionary) end the run with the decoding message; and names
// or targets of 1024 bytes or more are refused without writing past the
// buffer.
#include "launcher/block_reader.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/extract.h"
#include "launcher/run_directory.h"
#include "tests/support/process.h"
#include "tests/support/entry_stream.h"
#include "tests/support/launcher_harness.h"

namespace {

using torvel_test::block_of;
using torvel_test::Outcome;
using torvel_test::EntryStream;
using torvel_test::FrameOptions;
using torvel_test::make_block;
using torvel_test::make_frame;
using torvel_test::open_block;
using torvel_test::run_in_child;
using torvel_test::sample_content;

constexpr char kDecodeFailure[] = "Error, couldn't decode attached data.\n";
constexpr char kFieldTooLong[] = "Error, entry name or link target longer than 1023 bytes.\n";
constexpr size_t kWindow = kDecodeWindowSize;

// One record as the reader's users see it: a link when bit 1 of the flags
// is set, its target in data; otherwise a file with its content.
struct Record {
  std::string name;
  uint8_t flags = 0;
  std::string data;
  bool operator==(const Record&) const = default;
};

void PrintTo(const Record& record, std::ostream* os) {
  *os << "{" << record.name.size() << "-byte name '" << record.name.substr(0, 16) << "', flags "
      << int(record.flags) << ", " << record.data.size() << " bytes}";
}

EntryStream stream_of(const std::vector<Record>& records) {
  EntryStream stream;
  for (const Record& record : records) {
    if (record.flags & 2) {
      stream.link(record.name, record.data, record.flags);
    } else {
      stream.file(record.name, record.data, record.flags);
    }
  }
  return stream.end();
}

// Reads records the way extraction does, until the terminator. field is
// where names and targets go; it holds kEntryFieldBufferSize bytes.
std::vector<Record> read_records(char* field = entry_name) {
  std::vector<Record> records;
  for (;;) {
    xstream_read_string(field);
    if (field[0] == '\0') return records;
    Record record;
    record.name = field;
    xstream_read_byte(&record.flags);
    if (record.flags & 2) {
      xstream_read_string(field);
      record.data = field;
    } else {
      uint64_t size = xstream_read_size();
      record.data.resize(size);
      for (uint64_t done = 0; done < size;) {
        size_t chunk = size - done < 32768 ? size - done : 32768;
        xstream_read(record.data.data() + done, chunk);
        done += chunk;
      }
    }
    records.push_back(record);
  }
}

// Reader state is process-global; each test opens its block afresh.
class ReaderTest : public testing::Test {
 protected:
  void open(std::string block) {
    if (opened_) release_decoder();
    block_ = std::move(block);
    open_block(block_);
    opened_ = true;
  }
  void TearDown() override {
    if (opened_) release_decoder();
  }

  std::string block_;
  bool opened_ = false;
};

// --- Every byte, in order, whatever the read sizes and the frame ---------

struct FrameKind {
  const char* label;
  FrameOptions options;
};

class ReadSizeSweepTest : public ReaderTest, public testing::WithParamInterface<FrameKind> {};

TEST_P(ReadSizeSweepTest, DeliversTheStreamInOrder) {
  const std::string content = sample_content(3 * kWindow + 12345);
  const std::string block = make_block(make_frame(content, GetParam().options));
  const size_t read_sizes[] = {1, 7, 8, 4096, 32768, kWindow - 1, kWindow, kWindow + 1, 400000};
  for (size_t read_size : read_sizes) {
    SCOPED_TRACE("reads of " + std::to_string(read_size));
    open(block);
    std::string delivered(content.size(), '\0');
    for (size_t done = 0; done < content.size();) {
      size_t n = std::min(read_size, content.size() - done);
      if (n == 1) {
        xstream_read_byte(reinterpret_cast<unsigned char*>(&delivered[done]));
      } else {
        xstream_read(&delivered[done], n);
      }
      done += n;
    }
    ASSERT_TRUE(delivered == content) << "bytes differ from the stream";
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, ReadSizeSweepTest, testing::Values(
    FrameKind{"ContentSize", {}},
    FrameKind{"NoContentSize", {.content_size = false}},
    FrameKind{"Checksum", {.checksum = true}},
    FrameKind{"SmallWindow", {.window_log = 10, .content_size = false}},
    FrameKind{"LargestAcceptedWindow", {.window_log = 27, .content_size = false}}),
    [](const testing::TestParamInfo<FrameKind>& info) { return info.param.label; });

TEST(FrameMaker, DeclaresTheWindowAskedFor) {
  std::string frame = make_frame("x", {.window_log = 27, .content_size = false});
  EXPECT_EQ(torvel_test::declared_window(frame), uint64_t{1} << 27);
}

// --- Fields that straddle the end of the window ---------------------------

// A first file whose content ends where the next record must begin so that
// `offset` lands at position kWindow + shift of the stream.
Record filler_ending_before(size_t offset_in_next_record, long shift) {
  // Name "a", NUL, flags and size take 11 bytes before the content.
  size_t next_start = static_cast<size_t>(static_cast<long>(kWindow) + shift) - offset_in_next_record;
  return Record{"a", 0, sample_content(next_start - 11, 7)};
}

TEST_F(ReaderTest, SizeFieldAcrossTheWindowEnd) {
  // The size field of "b" starts 3 bytes into its record.
  for (long shift = -9; shift <= 1; ++shift) {
    SCOPED_TRACE("size field starts at window end " + std::to_string(shift));
    const std::vector<Record> records = {filler_ending_before(3, shift),
                                         Record{"b", 0, "content of b"}};
    open(block_of(stream_of(records)));
    EXPECT_EQ(read_records(), records);
  }
}

TEST_F(ReaderTest, FirstDecoderCallFillsTheWindow) {
  open(block_of(stream_of({filler_ending_before(3, 0), Record{"b", 0, "x"}})));
  unsigned char first;
  xstream_read_byte(&first);
  // The straddling cases above rely on it: otherwise they straddle nothing.
  EXPECT_EQ(decoder_output.size, kWindow);
}

TEST_F(ReaderTest, NamesAndTargetsAcrossTheWindowEnd) {
  for (size_t length : {1, 5, 1023}) {
    for (long shift = -2; shift <= 2; ++shift) {
      SCOPED_TRACE("length " + std::to_string(length) + ", NUL at window end " + std::to_string(shift));
      const std::string field(length, 'n');
      // NUL of the name at offset `length` of its record.
      const std::vector<Record> name_records = {filler_ending_before(length, shift),
                                                Record{field, 0, "x"}};
      open(block_of(stream_of(name_records)));
      EXPECT_EQ(read_records(), name_records);
      // NUL of the target: name "l", NUL and flags come first.
      const std::vector<Record> link_records = {filler_ending_before(3 + length, shift),
                                                Record{"l", 2, field}};
      open(block_of(stream_of(link_records)));
      EXPECT_EQ(read_records(), link_records);
    }
  }
}

// --- Record layouts --------------------------------------------------------

struct LayoutCase {
  const char* label;
  std::vector<Record> records;
};

class RecordLayoutTest : public ReaderTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(RecordLayoutTest, ReadsBackWhatWasWritten) {
  open(block_of(stream_of(GetParam().records)));
  EXPECT_EQ(read_records(), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordLayoutTest, testing::Values(
    LayoutCase{"Nothing", {}},
    LayoutCase{"EmptyFileThenNextName", {{"e", 0, ""}, {"f", 1, "x"}}},
    LayoutCase{"LinkWithExecutableFlagHasNoSize", {{"l", 3, "target"}, {"f", 0, "x"}}},
    LayoutCase{"LongestNameAndTarget", {{std::string(1023, 'n'), 0, "x"},
                                        {"l", 2, std::string(1023, 't')}}},
    LayoutCase{"ContentOfWholeWindows", {{"w", 0, sample_content(2 * kWindow, 3)}, {"f", 0, "x"}}},
    LayoutCase{"NamesWithHighBytes", {{"d/\xff\x80.bin", 0, "x"}, {"\x01", 2, "\xfe"}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

TEST_F(ReaderTest, TerminatorAloneIsOneByte) {
  open(block_of(EntryStream().end()));
  EXPECT_EQ(read_records(), std::vector<Record>{});
  EXPECT_EQ(decoder_output.pos, 1u);
}

// --- The stream ends where the frame ends ----------------------------------

// Every block reads up to its terminator alike; only at the frame's end do
// they differ: anything decoded after the terminator, a frame cut short or
// a checksum that does not match refuses the block.
TEST(ReaderFrameEnd, OnlyAFrameCompleteRightAfterTheTerminatorPasses) {
  const std::string garbage = sample_content(4 * kWindow, 9);
  const std::string one_file = EntryStream().file("p", sample_content(3 * kWindow, 4), 1).end().bytes();
  std::string bad_checksum = make_frame(one_file, {.checksum = true});
  bad_checksum.back() ^= 0x55;
  const std::string whole = make_frame(one_file, {.content_size = false, .checksum = true});
  struct Case {
    const char* label;
    std::string block;
    bool passes;
  } cases[] = {
      {"terminator alone", block_of(EntryStream().end()), true},
      {"files, with checksum", make_block(make_frame(one_file, {.checksum = true})), true},
      {"files, without checksum or content size", block_of(EntryStream().file("p", "x", 1).end(), {.content_size = false}),
       true},
      {"a window of bytes after the terminator", block_of(EntryStream().end().raw(garbage)), false},
      {"two bytes after the terminator", block_of(EntryStream().end().raw("\x01\x02")), false},
      {"checksum that does not match", make_block(bad_checksum), false},
      {"frame cut short after the terminator", make_block(whole.substr(0, whole.size() - 4)), false},
      {"a second frame after the first", make_block(make_frame(one_file) + make_frame(one_file)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome run = run_in_child([&] {
      open_block(c.block);
      read_records();
      xcheck_frame_end();
    });
    EXPECT_EQ(run.returned(), c.passes) << run.out << run.err;
    EXPECT_EQ(run.out, c.passes ? "" : kDecodeFailure);
    EXPECT_EQ(run.err, "");
  }
}

// The trailer must hold the frame's end as the block's size places it, and
// is never handed to the decoder.
TEST(ReaderFrameEnd, TheTrailerMustNameTheFrameEnd) {
  const std::string frame = make_frame(EntryStream().file("p", "x", 1).end().bytes());
  struct Case {
    const char* label;
    std::string block;
    const char* out;
  } cases[] = {
      {"no trailer", torvel_test::make_block_without_trailer(frame), kDecodeFailure},
      {"trailer one off", "QJZ" + frame + torvel_test::u64_le(3 + frame.size() + 1), kDecodeFailure},
      {"a byte after the trailer", make_block(frame) + "x", kDecodeFailure},
      {"magic only", "QJZ", kDecodeFailure},
      {"shorter than the magic", "QJ", "Error, couldn't find attached data header.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome run = run_in_child([&] {
      const unsigned char* block = reinterpret_cast<const unsigned char*>(c.block.data());
      xcheck_block(block, c.block.size());
    });
    EXPECT_EQ(run.exit_code(), 2);
    EXPECT_EQ(run.out, c.out);
  }
}

// --- Frames the reader refuses ---------------------------------------------

// A frame of one raw block, assembled by hand for headers the encoder
// does not make.
std::string handmade_frame(const std::string& content, uint8_t window_descriptor,
                           std::optional<uint8_t> dictionary_id = std::nullopt) {
  std::string frame = "\x28\xb5\x2f\xfd";
  frame += static_cast<char>(dictionary_id ? 0x01 : 0x00);  // no content size, no checksum
  frame += static_cast<char>(window_descriptor);
  if (dictionary_id) frame += static_cast<char>(*dictionary_id);
  uint32_t block_header = 1u | (uint32_t(content.size()) << 3);  // last, raw
  for (int i = 0; i < 3; ++i) frame += static_cast<char>(block_header >> (8 * i));
  return frame + content;
}

// Window descriptor: exponent in the top five bits (window 2^(10 + e)),
// eighths of that added by the low three.
constexpr uint8_t kWindow2To27 = 17 << 3;
constexpr uint8_t kWindow2To27PlusAnEighth = (17 << 3) | 1;

TEST(ReaderHandmadeFrame, AcceptsAWindowOfExactly2To27) {
  const std::string stream = EntryStream().file("f", "x").end().bytes();
  const std::string block = make_block(handmade_frame(stream, kWindow2To27));
  Outcome run = run_in_child([&] {
    open_block(block);
    if (read_records() != std::vector<Record>{{"f", 0, "x"}}) abort();
  });
  EXPECT_TRUE(run.returned()) << run.out << run.err;
}

// Blocks are made when the row runs: some need large encoder buffers.
struct BrokenBlockCase {
  const char* label;
  std::string (*make)();
};

class BrokenBlockTest : public testing::TestWithParam<BrokenBlockCase> {};

TEST_P(BrokenBlockTest, EndsTheRunWithTheDecodingMessage) {
  const std::string block = GetParam().make();
  Outcome run = run_in_child([&] {
    open_block(block);
    read_records();
  });
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_EQ(run.out, kDecodeFailure);
  EXPECT_EQ(run.err, "");
}

std::string one_file() { return EntryStream().file("a", "xyz").bytes(); }
std::string one_file_and_terminator() { return EntryStream().file("a", "xyz").end().bytes(); }

INSTANTIATE_TEST_SUITE_P(Rows, BrokenBlockTest, testing::Values(
    BrokenBlockCase{"ContentEndsBeforeTerminator", [] { return make_block(make_frame(one_file())); }},
    BrokenBlockCase{"ContentEndsBeforeTerminatorNoTrailer",
                    [] { return torvel_test::make_block_without_trailer(make_frame(one_file())); }},
    BrokenBlockCase{"ContentEndsInsideContent",
                    [] { return make_block(make_frame(one_file().substr(0, 13))); }},
    BrokenBlockCase{"ContentEndsInsideName", [] { return make_block(make_frame("abc")); }},
    BrokenBlockCase{"FrameCutShortNoTrailer",
                    [] { return "QJZ" + make_frame(one_file_and_terminator()).substr(0, 9); }},
    BrokenBlockCase{"WindowLog28",
                    [] {
                      std::string frame = make_frame(one_file_and_terminator(),
                                                     {.window_log = 28, .content_size = false});
                      if (torvel_test::declared_window(frame) != uint64_t{1} << 28) abort();
                      return make_block(frame);
                    }},
    BrokenBlockCase{"WindowAnEighthAbove2To27",
                    [] {
                      return make_block(
                          handmade_frame(one_file_and_terminator(), kWindow2To27PlusAnEighth));
                    }},
    BrokenBlockCase{"FrameNeedsDictionary",
                    [] { return make_block(handmade_frame(one_file_and_terminator(), 0, 7)); }},
    BrokenBlockCase{"ChecksumDamaged",
                    [] {
                      std::string frame = make_frame(one_file_and_terminator(), {.checksum = true});
                      frame.back() ^= 0x01;
                      return make_block(frame);
                    }},
    BrokenBlockCase{"NotAZstdFrame", [] { return make_block("this is no frame at all"); }},
    BrokenBlockCase{"NoFrame", [] { return make_block(""); }}),
    [](const testing::TestParamInfo<BrokenBlockCase>& info) { return info.param.label; });

// --- Names and targets of 1024 bytes or more --------------------------------

constexpr size_t kGuard = 64;

// A field buffer with guard bytes behind it, checked when the process
// ends, which the refusal does through exit.
char guarded_field[kEntryFieldBufferSize + kGuard];
void report_guard() {
  for (size_t i = kEntryFieldBufferSize; i < sizeof guarded_field; ++i) {
    if (guarded_field[i] != '#') {
      dprintf(2, "written past the field buffer\n");
      return;
    }
  }
  dprintf(2, "guard intact\n");
}

class LongFieldTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LongFieldTest, IsRefusedWithoutWritingPastTheBuffer) {
  const std::string block = block_of(stream_of(GetParam().records));
  Outcome run = run_in_child([&] {
    memset(guarded_field, '#', sizeof guarded_field);
    atexit(report_guard);
    open_block(block);
    read_records(guarded_field);
  });
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_EQ(run.out, kFieldTooLong);
  EXPECT_EQ(run.err, "guard intact\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, LongFieldTest, testing::Values(
    LayoutCase{"Name1024", {{std::string(1024, 'n'), 0, "x"}}},
    LayoutCase{"Name5000", {{std::string(5000, 'n'), 0, "x"}}},
    LayoutCase{"Target1024", {{"l", 2, std::string(1024, 't')}}},
    LayoutCase{"Name1024AcrossWindowEnd",
               {filler_ending_before(500, 0), {std::string(1024, 'n'), 0, "x"}}},
    LayoutCase{"Name1024NulOpensNextWindow",
               {filler_ending_before(1024, 0), {std::string(1024, 'n'), 0, "x"}}},
    LayoutCase{"Name1024OpensNextWindow",
               {filler_ending_before(0, 0), {std::string(1024, 'n'), 0, "x"}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

// The page arithmetic the reader pages in and lets go by, at each page
// size an aarch64 kernel may run with: a size fixed at 4 KiB would let go
// part of a page the block shares with what comes before it.
struct PageCase {
  uintptr_t address;
  uintptr_t page_start;
  uintptr_t first_whole_page;
};

TEST(PageArithmetic, RoundsToTheKernelsPageSize) {
  for (const uintptr_t page : {uintptr_t{4} << 10, uintptr_t{16} << 10, uintptr_t{64} << 10}) {
    const uintptr_t base = uintptr_t{0x7f12} << 32;  // page-aligned at every size
    const PageCase cases[] = {
        {base, base, base},
        {base + 1, base, base + page},
        {base + 4096, page == 4096 ? base + 4096 : base, base + page},
        {base + page - 1, base, base + page},
        {base + page, base + page, base + page},
        {base + 3 * page + page / 2, base + 3 * page, base + 4 * page},
    };
    for (const PageCase& row : cases) {
      SCOPED_TRACE(testing::Message() << "page " << page << ", address base+" << row.address - base);
      EXPECT_EQ(page_start(row.address, page), row.page_start);
      EXPECT_EQ(first_whole_page(row.address, page), row.first_whole_page);
    }
  }
}

}  // namespace
