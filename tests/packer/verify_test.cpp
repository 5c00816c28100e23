// list and verify on good blocks, hand-made bad streams and damaged copies.
#include <gtest/gtest.h>

#include "packer/block_reader.h"
#include "packer/list.h"
#include "packer/verify.h"
#include "payload/block_format.h"
#include "tests/support/entry_stream.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::EntryStream;
using torvel_test::pack_tree;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

// A stream that starts with a sound main program.
EntryStream with_main() {
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\n", ENTRY_EXECUTABLE);
  return stream;
}

std::vector<std::byte> block_bytes(const EntryStream& stream, bool checksum = false) {
  const std::string block = torvel_test::block_of(stream, {.checksum = checksum});
  const auto* bytes = reinterpret_cast<const std::byte*>(block.data());
  return {bytes, bytes + block.size()};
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
  const EntryStream stream = with_main()
                                 .file("data/empty", "")
                                 .link("data/link", "empty")
                                 .link("lib/x", "/abs", ENTRY_SYMLINK | ENTRY_EXECUTABLE)
                                 .end();
  const VerifySummary summary = verify_block(block_bytes(stream));
  EXPECT_EQ(summary.entries, 4u);
  EXPECT_EQ(summary.stream_bytes, stream.bytes().size());
}

TEST(Verify, RefusesWhatThePackerNeverWrites) {
  struct Case {
    const char* what;
    EntryStream stream;
    std::string message;
  };
  const std::string long_name(1024, 'n');
  const Case cases[] = {
      {"no entries", EntryStream().end(), "the block holds no entries"},
      {"first entry a link",
       EntryStream().link("run", "bin/app").file("bin/app", "#!/bin/sh\n", ENTRY_EXECUTABLE).end(),
       "record 1 (\"run\"): the first entry, the program to run, is a link"},
      {"first entry not executable", EntryStream().file("app", "x").end(),
       "record 1 (\"app\"): the first entry, the program to run, is not executable"},
      {"absolute name", with_main().file("/etc/x", "").end(), "record 2 (\"/etc/x\"): the name is absolute"},
      {"dot component", with_main().file("a/./b", "").end(), "has a \".\" component"},
      {"dot-dot component", with_main().file("a/../../b", "").end(), "has a \"..\" component"},
      {"empty component", with_main().file("a//b", "").end(), "has an empty component"},
      {"trailing slash", with_main().file("a/", "").end(), "has an empty component"},
      {"below a link", with_main().link("lib", "/usr/lib").file("lib/libc.so", "").end(),
       "record 3 (\"lib/libc.so\"): the name lies below the link \"lib\" stored earlier"},
      {"below a file", with_main().file("a", "").file("a/b", "").end(), "lies below the file \"a\""},
      {"a directory made earlier", with_main().file("a/b", "").file("a", "").end(),
       "the name is a directory of an earlier entry"},
      {"stored twice", with_main().file("x", "1").link("x", "y").end(), "record 3 (\"x\"): the name is stored twice"},
      {"unknown flag bits", with_main().file("x", "", 4).end(), "flags 4 have unknown bits set"},
      {"empty link target", with_main().link("x", "").end(), "the link target is empty"},
      {"name over 1023 bytes", with_main().file(long_name, "").end(), "record 2: the name is longer than 1023 bytes"},
      {"link target over 1023 bytes", with_main().link("x", long_name).end(),
       "the link target is longer than 1023 bytes"},
      {"no terminator", with_main(), "record 2: the entry stream ends inside the name"},
      {"content cut short", with_main().raw(std::string("x\0\0", 3) + torvel_test::u64_le(10) + "12345"),
       "the entry stream ends inside the content, 5 bytes short"},
      {"bytes after the terminator", with_main().end().raw("junk"), "the frame holds 4 bytes after the terminator"},
  };
  for (const Case& c : cases) {
    const std::string message = verify_message(block_bytes(c.stream));
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": got \"" << message << "\"";
  }
}

class DamagedBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    EntryStream stream = with_main();
    for (int i = 0; i < 20; ++i) stream.file("data/" + std::to_string(i), std::string(1000 + i, 'a' + i));
    stream.end();
    good_ = block_bytes(stream);
    with_checksum_ = block_bytes(stream, true);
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
  const EntryStream stream =
      with_main().file("data/blob", std::string(1234, 'x')).link("data/link", "blob").file("odd\x01name", "").end();
  std::vector<std::string> lines;
  const ListTotals totals = list_block(block_bytes(stream), [&](const std::string& line) { lines.push_back(line); });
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
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\necho hi\n", 0755);
  write_file(scratch / "app/share/data", "some data\n");
  const fs::path launcher = pack_tree(scratch / "app", "run", scratch / "launcher");
  ASSERT_EQ(run_program("/usr/bin/strip", {.arguments = {"-o", scratch / "stripped", launcher}}).exit_code(), 0);
  for (const fs::path& file : {launcher, scratch / "stripped"}) {
    SCOPED_TRACE(file);
    const auto list = run_program(torvel_pack_program(), {.arguments = {"list", file}});
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_TRUE(list.out.starts_with("file x            18  run\n"
                                     "file -            10  share/data\n"
                                     "2 entries: 2 files"))
        << list.out;
    const auto verify = run_program(torvel_pack_program(), {.arguments = {"verify", file}});
    EXPECT_EQ(verify.exit_code(), 0) << verify.err;
    EXPECT_NE(verify.out.find(": OK, 2 entries"), std::string::npos) << verify.out;
  }
}

TEST(ListAndVerify, DamagedBlockFileFailsWithStatusOne) {
  TempDir scratch;
  std::string block = torvel_test::block_of(with_main().end());
  block.back() ^= 1;
  write_file(scratch / "block", block);
  const auto verify = run_program(torvel_pack_program(), {.arguments = {"verify", scratch / "block"}});
  EXPECT_EQ(verify.exit_code(), 1);
  EXPECT_NE(verify.err.find("/block\": the trailer holds"), std::string::npos) << verify.err;
  const auto not_a_block = run_program(torvel_pack_program(), {.arguments = {"list", "/bin/sh"}});
  EXPECT_EQ(not_a_block.exit_code(), 1);
  EXPECT_NE(not_a_block.err.find("is an executable without a packed block"), std::string::npos) << not_a_block.err;
}

}  // namespace
}  // namespace torvel::pack
