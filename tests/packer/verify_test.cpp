// list and verify on good blocks, hand-made bad streams and damaged copies.
#include <gtest/gtest.h>

#include "packer/block_reader.h"
#include "packer/block_writer.h"
#include "packer/list.h"
#include "packer/verify.h"
#include "payload/block_format.h"
#include "test_support.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::ScratchDir;
using testing::torvel_pack_program;
using testing::write_file;

std::string u64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string file_record(const std::string& name, unsigned char flags, const std::string& content) {
  return name + '\0' + static_cast<char>(flags) + u64(content.size()) + content;
}

std::string link_record(const std::string& name, const std::string& target, unsigned char flags = ENTRY_SYMLINK) {
  return name + '\0' + static_cast<char>(flags) + target + '\0';
}

const std::string kMain = file_record("bin/app", ENTRY_EXECUTABLE, "#!/bin/sh\n");
const std::string kTerminator(1, '\0');

std::vector<std::byte> block_of(const std::string& stream, bool checksum = false) {
  MemorySink sink;
  BlockWriter writer(sink, {.level = 3, .threads = 1, .checksum = checksum}, stream.size());
  writer.write(as_bytes(stream));
  writer.finish();
  return sink.data;
}

std::string verify_message(const std::vector<std::byte>& block) {
  try {
    verify_block(block);
    return "";
  } catch (const BlockError& error) {
    return error.what();
  }
}

TEST(Verify, AcceptsASoundStream) {
  const std::string stream = kMain + file_record("data/empty", 0, "") + link_record("data/link", "empty") +
                             link_record("lib/x", "/abs", ENTRY_SYMLINK | ENTRY_EXECUTABLE) + kTerminator;
  const VerifySummary summary = verify_block(block_of(stream));
  EXPECT_EQ(summary.entries, 4u);
  EXPECT_EQ(summary.stream_bytes, stream.size());
}

TEST(Verify, RefusesWhatThePackerNeverWrites) {
  struct Case {
    const char* what;
    std::string stream;
    std::string message;
  };
  const std::string long_name(1024, 'n');
  const Case cases[] = {
      {"no entries", kTerminator, "the block holds no entries"},
      {"first entry a link", link_record("run", "bin/app") + kMain + kTerminator,
       "record 1 (\"run\"): the first entry, the program to run, is a link"},
      {"first entry not executable", file_record("app", 0, "x") + kTerminator,
       "record 1 (\"app\"): the first entry, the program to run, is not executable"},
      {"absolute name", kMain + file_record("/etc/x", 0, "") + kTerminator, "record 2 (\"/etc/x\"): the name is absolute"},
      {"dot component", kMain + file_record("a/./b", 0, "") + kTerminator, "has a \".\" component"},
      {"dot-dot component", kMain + file_record("a/../../b", 0, "") + kTerminator, "has a \"..\" component"},
      {"empty component", kMain + file_record("a//b", 0, "") + kTerminator, "has an empty component"},
      {"trailing slash", kMain + file_record("a/", 0, "") + kTerminator, "has an empty component"},
      {"below a link", kMain + link_record("lib", "/usr/lib") + file_record("lib/libc.so", 0, "") + kTerminator,
       "record 3 (\"lib/libc.so\"): the name lies below the link \"lib\" stored earlier"},
      {"below a file", kMain + file_record("a", 0, "") + file_record("a/b", 0, "") + kTerminator,
       "lies below the file \"a\""},
      {"a directory made earlier", kMain + file_record("a/b", 0, "") + file_record("a", 0, "") + kTerminator,
       "the name is a directory of an earlier entry"},
      {"stored twice", kMain + file_record("x", 0, "1") + link_record("x", "y") + kTerminator,
       "record 3 (\"x\"): the name is stored twice"},
      {"unknown flag bits", kMain + file_record("x", 4, "") + kTerminator, "flags 4 have unknown bits set"},
      {"empty link target", kMain + link_record("x", "") + kTerminator, "the link target is empty"},
      {"name over 1023 bytes", kMain + file_record(long_name, 0, "") + kTerminator,
       "record 2: the name is longer than 1023 bytes"},
      {"link target over 1023 bytes", kMain + link_record("x", long_name) + kTerminator,
       "the link target is longer than 1023 bytes"},
      {"no terminator", kMain, "record 2: the entry stream ends inside the name"},
      {"content cut short", kMain + "x" + '\0' + '\0' + u64(10) + "12345", "the entry stream ends inside the content, 5 bytes short"},
      {"bytes after the terminator", kMain + kTerminator + "junk", "the frame holds 4 bytes after the terminator"},
  };
  for (const Case& c : cases) {
    const std::string message = verify_message(block_of(c.stream));
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": got \"" << message << "\"";
  }
}

class DamagedBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string stream = kMain;
    for (int i = 0; i < 20; ++i) stream += file_record("data/" + std::to_string(i), 0, std::string(1000 + i, 'a' + i));
    stream += kTerminator;
    good_ = block_of(stream);
    with_checksum_ = block_of(stream, true);
  }

  static std::vector<std::byte> cut(std::vector<std::byte> block, size_t keep) {
    block.resize(keep);
    return block;
  }

  std::vector<std::byte> good_;
  std::vector<std::byte> with_checksum_;
};

TEST_F(DamagedBlock, TruncatedCopiesFailVerify) {
  struct Case {
    size_t keep;
    std::string message;
  };
  const Case cases[] = {
      {good_.size() - 1, "the trailer is missing: 7 of 8 bytes"},
      {good_.size() - 8, "the trailer is missing: 0 of 8 bytes"},
      {good_.size() - 9, "the frame is cut short"},
      {good_.size() / 2, "the frame is cut short"},
      {kBlockMagicSize, "the frame is cut short"},
      {2, "does not start with \"QJZ\""},
      {0, "does not start with \"QJZ\""},
  };
  for (const Case& c : cases) {
    const std::string message = verify_message(cut(good_, c.keep));
    EXPECT_NE(message.find(c.message), std::string::npos) << "keeping " << c.keep << ": got \"" << message << "\"";
  }
}

TEST_F(DamagedBlock, TrailerDamageFailsVerifyButNotList) {
  std::vector<std::byte> wrong_value = good_;
  wrong_value.back() ^= std::byte{1};
  std::vector<std::byte> extra = good_;
  extra.push_back(std::byte{0});
  EXPECT_NE(verify_message(wrong_value).find("the trailer holds"), std::string::npos);
  EXPECT_NE(verify_message(extra).find("1 bytes follow the trailer"), std::string::npos);
  for (const auto* block : {&wrong_value, &extra}) {
    std::vector<std::string> lines;
    const ListTotals totals = list_block(*block, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(totals.files, 21u);
    EXPECT_EQ(lines.size(), 21u);
  }
}

// Without a checksum a flipped bit inside literal data decodes to other
// content; with one, every flip in the frame is caught.
TEST_F(DamagedBlock, BitFlipsInAChecksummedFrameFailVerifyAndList) {
  const size_t frame_end = with_checksum_.size() - kBlockTrailerSize;
  for (size_t offset = kBlockMagicSize; offset < frame_end; offset += 7) {
    std::vector<std::byte> flipped = with_checksum_;
    flipped[offset] ^= std::byte{0x10};
    EXPECT_NE(verify_message(flipped), "") << "flip at " << offset;
    EXPECT_THROW(list_block(flipped, [](const std::string&) {}), BlockError) << "flip at " << offset;
  }
}

TEST_F(DamagedBlock, FlippedMagicOrFrameHeaderFailsEvenWithoutChecksum) {
  for (size_t offset : {size_t{0}, size_t{2}, kBlockMagicSize, kBlockMagicSize + 3}) {
    std::vector<std::byte> flipped = good_;
    flipped[offset] ^= std::byte{0x01};
    EXPECT_NE(verify_message(flipped), "") << "flip at " << offset;
  }
}

TEST(ListLines, ShowKindModeSizeNameAndTarget) {
  const std::string stream = kMain + file_record("data/blob", 0, std::string(1234, 'x')) +
                             link_record("data/link", "blob") + file_record("odd\x01name", 0, "") + kTerminator;
  std::vector<std::string> lines;
  const ListTotals totals = list_block(block_of(stream), [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "file x            10  bin/app",
                       "file -          1234  data/blob",
                       "link -             -  data/link -> blob",
                       "file -             0  odd\\x01name",
                   }));
  EXPECT_EQ(format_totals(totals).substr(0, 62), "4 entries: 3 files (1 executable, 1244 bytes of content), 1 li");
}

// The block is found in a launcher through its symbols, and in a stripped
// one through its section.
TEST(ListAndVerify, FindTheBlockInLaunchers) {
  ScratchDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\necho hi\n", true);
  write_file(scratch / "app/share/data", "some data\n");
  const fs::path launcher = scratch / "launcher";
  ASSERT_EQ(run_process({torvel_pack_program(), "build", scratch / "app", "--main", "run", "-o", launcher, "-q"})
                .exit_code,
            0);
  ASSERT_EQ(run_process({"/usr/bin/strip", "-o", scratch / "stripped", launcher}).exit_code, 0);
  for (const fs::path& file : {launcher, scratch / "stripped"}) {
    SCOPED_TRACE(file);
    const auto list = run_process({torvel_pack_program(), "list", file});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_TRUE(list.out.starts_with("file x            18  run\n"
                                     "file -            10  share/data\n"
                                     "2 entries: 2 files"))
        << list.out;
    const auto verify = run_process({torvel_pack_program(), "verify", file});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_NE(verify.out.find(": OK, 2 entries"), std::string::npos) << verify.out;
  }
}

TEST(ListAndVerify, DamagedBlockFileFailsWithStatusOne) {
  ScratchDir scratch;
  auto block = block_of(kMain + kTerminator);
  block.back() ^= std::byte{1};
  write_file(scratch / "block", std::string(reinterpret_cast<const char*>(block.data()), block.size()));
  const auto verify = run_process({torvel_pack_program(), "verify", scratch / "block"});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_NE(verify.err.find("/block\": the trailer holds"), std::string::npos) << verify.err;
  const auto not_a_block = run_process({torvel_pack_program(), "list", "/bin/sh"});
  EXPECT_EQ(not_a_block.exit_code, 1);
  EXPECT_NE(not_a_block.err.find("is an executable without a packed block"), std::string::npos) << not_a_block.err;
}

}  // namespace
}  // namespace torvel::pack
