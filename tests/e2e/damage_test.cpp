// A damaged launcher never runs its program: a byte flipped anywhere in the
// block (frame header, block structure, names, content, checksum, trailer,
// the linked size) either ends the run with the decoding message and
// leaves nothing, or, without a checksum, changes only file content or a
// name in a way nothing can see. `torvel-pack verify` agrees: it fails every
// damage it can see and, without a checksum, passes the rest with a
// warning.
//
// The block is made of stored (raw) zstd blocks, so each entry's bytes lie
// at a known place in the frame and a flip lands where the row says.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize
#include <zstd.h>

#include <sysexits.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "harness.h"
#include "payload/block_format.h"
#include "payload/carried_sections.h"
#include "tests/support/elf_file.h"
#include "tests/support/entry_stream.h"
#include "tests/support/packing.h"

using namespace torvel_test;

namespace {

using Paths = std::vector<std::string>;

constexpr char kDecodeFailure[] = "Error, couldn't decode attached data.\n";
constexpr size_t kRawBlockHeader = 3;
const std::string kProgram = "#!/bin/sh\necho ran > \"$DAMAGE_MARK\"\n";

const EntryStream& stream() {
  static const EntryStream s = EntryStream()
                                   .file("prog", kProgram, 1)
                                   .file("data/first", incompressible_content(300000, 1))
                                   .file("data/second", incompressible_content(200000, 2))
                                   .end();
  return s;
}

// Where a byte of the entry stream lies in the frame, walking the block
// headers; every block must be stored for the walk to mean anything.
size_t frame_offset_of(const std::string& frame, size_t stream_offset) {
  size_t at = ZSTD_frameHeaderSize(frame.data(), frame.size());
  for (;;) {
    const unsigned char* header = reinterpret_cast<const unsigned char*>(frame.data() + at);
    const uint32_t value = header[0] | (header[1] << 8) | (header[2] << 16);
    if (((value >> 1) & 3) != 0) throw std::runtime_error("a block of the test frame is not stored");
    const size_t size = value >> 3;
    if (stream_offset < size) return at + kRawBlockHeader + stream_offset;
    stream_offset -= size;
    at += kRawBlockHeader + size;
    if (value & 1) throw std::runtime_error("offset beyond the test frame's content");
  }
}

// Where the damage goes, counted from the block's first byte.
enum class Where { kFrame, kStream, kBlockEnd, kLinkedSize };

struct DamageCase {
  const char* label;
  Where where;
  long offset;          // kFrame: from the frame's start (negative: from its end)
  unsigned char mask;   // XORed into the byte; 0: the byte is cleared
  bool seen_without_checksum;
};

void PrintTo(const DamageCase& row, std::ostream* os) { *os << row.label; }

const size_t kSecondName = 5 + 1 + 8 + kProgram.size();

const DamageCase kCases[] = {
    {"frame magic", Where::kFrame, 0, 0x01, true},
    {"first block header", Where::kStream, -static_cast<long>(kRawBlockHeader), 0x08, true},
    {"program's name", Where::kStream, 1, 0x01, false},
    {"a name turned into the terminator", Where::kStream, static_cast<long>(kSecondName), 0, true},
    {"a size field", Where::kStream, 5 + 1 + 2, 0x01, true},
    {"early content", Where::kStream, 4000, 0x40, false},
    {"middle content", Where::kStream, 260000, 0x40, false},
    {"late content", Where::kStream, 495000, 0x40, false},
    // The checksum when there is one; else the terminator.
    {"frame's last byte", Where::kFrame, -1, 0x01, true},
    {"trailer", Where::kBlockEnd, -3, 0x01, true},
    {"linked size, as the code reads it", Where::kLinkedSize, 0, 0x01, true},
};

class DamageTest : public testing::TestWithParam<bool> {
 protected:
  Sandbox sandbox_;
};

TEST_P(DamageTest, NeverRunsFromADamagedBlockAndVerifyAgrees) {
  const bool checksum = GetParam();
  const std::string frame = make_frame(stream().bytes(), {.checksum = checksum});
  const fs::path sound = link_block(make_block(frame), sandbox_.path() / "sound");
  const std::string file = read_file(sound);
  const size_t block_at = file.find(std::string("QJZ") + frame.substr(0, 4));
  ASSERT_NE(block_at, std::string::npos);
  const size_t frame_at = block_at + 3;
  const size_t block_end = frame_at + frame.size() + 8;
  const size_t size_at = (block_end + 7) / 8 * 8;
  ASSERT_EQ(read_u64_le(reinterpret_cast<const unsigned char*>(file.data() + size_at)), block_end - block_at)
      << "the linked size follows the block";
  // The launcher's code reads the linked size from its own record, found
  // through its symbol: the number itself may occur anywhere in a program.
  unsigned char linked_size[8];
  write_u64_le(block_end - block_at, linked_size);
  const std::string size_bytes(reinterpret_cast<const char*>(linked_size), sizeof linked_size);
  const ElfFile elf(file, "the sound launcher");
  ASSERT_TRUE(elf.find_symbol(TORVEL_BLOCK_REFERENCE_SYMBOL)) << "no " TORVEL_BLOCK_REFERENCE_SYMBOL " symbol";
  const size_t reference_at = elf.symbol_bytes_at(TORVEL_BLOCK_REFERENCE_SYMBOL) + offsetof(LinkedBlock, size);
  ASSERT_LT(reference_at, block_at) << "no record of the linked size before the block";
  ASSERT_EQ(file.substr(reference_at, 8), size_bytes) << "the record does not hold the linked size";

  for (const DamageCase& c : kCases) {
    SCOPED_TRACE(c.label);
    size_t at = 0;
    switch (c.where) {
      case Where::kFrame: at = frame_at + (c.offset >= 0 ? c.offset : frame.size() + c.offset); break;
      case Where::kStream:
        at = frame_at + (c.offset >= 0 ? frame_offset_of(frame, c.offset)
                                       : frame_offset_of(frame, 0) + c.offset);
        break;
      case Where::kBlockEnd: at = block_end + c.offset; break;
      case Where::kLinkedSize: at = reference_at + c.offset; break;
    }
    std::string damaged = file;
    damaged[at] = static_cast<char>(c.mask == 0 ? 0 : damaged[at] ^ c.mask);
    ASSERT_NE(damaged, file);
    const fs::path launcher = sandbox_.path() / "damaged";
    write_file(launcher, damaged, 0755);
    const fs::path mark = sandbox_.path() / "ran";
    fs::remove(mark);

    Outcome run = run_program(launcher, {.environment = {{"DAMAGE_MARK", mark.string()}},
                                         .tmpdir = sandbox_.tmpdir()});
    const bool seen = checksum || c.seen_without_checksum;
    if (seen) {
      EXPECT_EQ(run.exit_code(), 2) << run.err;
      EXPECT_EQ(run.out, kDecodeFailure);
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(fs::exists(mark)) << "the program ran";
    } else {
      EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
      EXPECT_TRUE(fs::exists(mark)) << "the program did not run";
    }
    EXPECT_EQ(sandbox_.leftovers(), Paths{}) << "the run left something";

    Outcome verify = run_program(torvel_pack_program(), {.arguments = {"verify", launcher.string()}});
    EXPECT_EQ(verify.exit_code(), seen ? EX_DATAERR : EX_OK) << verify.out << verify.err;
  }
}

// A launcher cut short inside its block (a download cut off, a full disk)
// ends with the decoding message, not in SIGBUS when the missing pages of
// its block are touched.
TEST(CutShortTest, ALauncherCutShortInItsBlockEndsWithTheDecodingMessage) {
  Sandbox sandbox_;
  const std::string frame = make_frame(stream().bytes(), {.checksum = true});
  const std::string file = read_file(link_block(make_block(frame), sandbox_.path() / "sound"));
  const size_t block_at = file.find(std::string("QJZ") + frame.substr(0, 4));
  ASSERT_NE(block_at, std::string::npos);
  for (size_t keep : {block_at + 3, block_at + frame.size() / 2, block_at + 3 + frame.size() + 4}) {
    SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(file.size()) + " bytes");
    const fs::path launcher = sandbox_.path() / "cut";
    write_file(launcher, file.substr(0, keep), 0755);
    const fs::path mark = sandbox_.path() / "ran";
    Outcome run = run_program(launcher, {.environment = {{"DAMAGE_MARK", mark.string()}},
                                         .tmpdir = sandbox_.tmpdir()});
    EXPECT_EQ(run.exit_code(), 2) << run.err;
    EXPECT_EQ(run.out, kDecodeFailure);
    EXPECT_FALSE(fs::exists(mark)) << "the program ran";
    EXPECT_EQ(sandbox_.leftovers(), Paths{});
  }
}

INSTANTIATE_TEST_SUITE_P(Checksum, DamageTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("with") : std::string("without");
                         });

}  // namespace
