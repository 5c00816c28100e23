// list and verify on good blocks, hand-made bad streams and damaged copies.
#include <gtest/gtest.h>
#include <sysexits.h>

#include <optional>

#include "packer/block_reader.h"
#include "packer/list.h"
#include "packer/verify.h"
#include "payload/block_format.h"
#include "tests/packer/damage_cases.h"
#include "tests/support/entry_stream.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::EntryStream;
using torvel_test::pack_tree;
using torvel_test::read_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::with_main;
using torvel_test::write_file;

// Copies the block out of the string it is built in, as the bytes that verify_block and list_block
// are given here. The frame has no checksum unless asked for, so by default it is the checks on
// structure that must catch a fault.
std::vector<std::byte> block_bytes(const EntryStream& stream, bool checksum = false) {
  const std::string block = torvel_test::block_of(stream, {.checksum = checksum});
  const auto* bytes = reinterpret_cast<const std::byte*>(block.data());
  return {bytes, bytes + block.size()};
}

// Turns a verdict into text: empty for an accepted block, otherwise the message of the BlockError.
// Another type of exception is not caught and fails the test that called.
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
  // The main program that with_main puts in, one file and two links. The end of the stream is not
  // counted as an entry, but its bytes are part of stream_bytes.
  EXPECT_EQ(summary.entries, 4u);
  EXPECT_EQ(summary.stream_bytes, stream.bytes().size());
}

TEST(Verify, RefusesWhatThePackerNeverWrites) {
  for (const torvel_test::StreamCase& c : torvel_test::streams_the_packer_never_writes()) {
    // An accepted stream gives an empty message, in which no expected text is found, so the row
    // fails in that case too.
    const std::string message = verify_message(block_bytes(c.stream));
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": got \"" << message << "\"";
  }
}

// zstd decodes a frame whose header has its unused bit set, or declares a
// window that is no power of two, as it did before: only verify tells.
TEST(Verify, RefusesFrameHeadersThePackerNeverWrites) {
  // Without a content size the frame has to state its window, so the byte at 5, after the four
  // magic bytes and the descriptor, is the window descriptor that the second case changes.
  const std::string frame =
      torvel_test::make_frame(with_main().end().bytes(), {.window_log = 17, .content_size = false});
  struct Case {
    size_t at;  // in the frame: the descriptor, then the window descriptor
    char mask;
    std::string message;
  };
  // A window log of 17 means 131072 bytes. The lowest bit of the window descriptor adds an eighth
  // of that, 16384, which makes the 147456 of the second message.
  const Case cases[] = {
      {4, 0x10, "the frame header has its unused bit set (descriptor 0x10)"},
      {5, 0x01, "the frame header declares a window of 147456 bytes, which is not a power of two"},
  };
  for (const Case& c : cases) {
    std::string damaged = frame;
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ c.mask);
    const std::string block = torvel_test::make_block(damaged);
    const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(block.data()),
                                       reinterpret_cast<const std::byte*>(block.data() + block.size()));
    // The damaged frame must still decode to its one entry. This shows that the refusal below is
    // verify's own and not an error from zstd.
    EXPECT_EQ(decode_block(bytes).size(), 1u) << c.message;
    EXPECT_EQ(verify_message(bytes), c.message);
  }
}

// Holds one sound stream packed twice, without and with a checksum in the frame. The tests damage
// copies, so each begins from a block known to be good.
class DamagedBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    EntryStream stream = with_main();
    // Twenty files of 1000 to 1019 bytes, each filled with its own letter from 'a' to 't'. With
    // the main program that makes the 21 files the list test counts.
    for (int i = 0; i < 20; ++i) stream.file("data/" + std::to_string(i), std::string(1000 + i, 'a' + i));
    stream.end();
    good_ = block_bytes(stream);
    with_checksum_ = block_bytes(stream, true);
  }

  // Takes the block by value, so the shortening happens to a copy and the fixture's block stays
  // whole for the next case.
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
  // The trailer is 8 bytes long: one byte less leaves 7 of them, eight less leaves none, and nine
  // less takes the last byte of the frame too, so the complaint moves from the trailer to the
  // frame. Keeping only the magic leaves an empty frame, and keeping 2 bytes cuts into the magic
  // itself.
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
  // Two separate faults: a changed last byte gives a trailer of the right length with a wrong
  // value, while an added byte leaves the trailer right and puts something after it.
  std::vector<std::byte> wrong_value = good_;
  wrong_value.back() ^= std::byte{1};
  std::vector<std::byte> extra = good_;
  extra.push_back(std::byte{0});
  EXPECT_NE(verify_message(wrong_value).find("the trailer holds"), std::string::npos);
  EXPECT_NE(verify_message(extra).find("1 bytes follow the trailer"), std::string::npos);
  for (const auto* block : {&wrong_value, &extra}) {
    std::vector<std::string> lines;
    const ListTotals totals = list_block(*block, [&](const std::string& line) { lines.push_back(line); });
    // The frame is untouched in both copies, so list still reports every file.
    EXPECT_EQ(totals.files, 21u);
    EXPECT_EQ(lines.size(), 21u);
  }
}

// Without a checksum a flipped bit inside literal data decodes to other
// content; with one, every flip in the frame is caught.
TEST_F(DamagedBlock, BitFlipsInAChecksummedFrameFailVerifyAndList) {
  // The trailer is kept out of the range because list does not fail on damage there, as the test
  // above shows, and the loop expects both to fail.
  const size_t frame_end = with_checksum_.size() - kBlockTrailerSize;
  // Takes every seventh byte of the frame, with one bit changed in a fresh copy each time.
  for (size_t offset = kBlockMagicSize; offset < frame_end; offset += 7) {
    std::vector<std::byte> flipped = with_checksum_;
    flipped[offset] ^= std::byte{0x10};
    EXPECT_NE(verify_message(flipped), "") << "flip at " << offset;
    EXPECT_THROW(list_block(flipped, [](const std::string&) {}), BlockError) << "flip at " << offset;
  }
}

TEST_F(DamagedBlock, FlippedMagicOrFrameHeaderFailsEvenWithoutChecksum) {
  // The first and last letters of the block's magic, then two bytes just after it. These are bytes
  // that have to be right for decoding to begin, so the flips are caught with no checksum to help.
  for (size_t offset : {size_t{0}, size_t{2}, kBlockMagicSize, kBlockMagicSize + 3}) {
    std::vector<std::byte> flipped = good_;
    flipped[offset] ^= std::byte{0x01};
    EXPECT_NE(verify_message(flipped), "") << "flip at " << offset;
  }
}

// Each damage to a sound block or launcher, with a checksum in the frame
// and without, and the status verify ends with.
TEST(VerifyStatus, EachDamageWithAndWithoutAChecksum) {
  TempDir scratch;
  torvel_test::write_damage_subject(scratch / "app");
  const auto verify = [](const fs::path& file) {
    return run_program(torvel_pack_program(), {.arguments = {"verify", file}});
  };
  // The complete error output expected when a frame without a checksum passes. It is compared
  // whole, so a further warning would fail the test.
  const auto warning = [](const fs::path& file) {
    return "torvel-pack: warning: \"" + file.native() +
           "\": the frame has no checksum, so the content itself cannot be checked\n";
  };
  for (const bool checksum : {true, false}) {
    SCOPED_TRACE(checksum ? "with a checksum" : "without a checksum");
    const torvel_test::Packed packed = torvel_test::pack_damage_subject(scratch / "app", scratch.path(), checksum);
    ASSERT_NE(packed.block_in_launcher(), std::string::npos);
    // Both names must stand in the block exactly once: find and rfind agree only when there is a
    // single occurrence. If compression ever stopped storing them as they are, these assertions
    // would say so before the damages are tried.
    for (const char* name : {"bin/app", "data/c"}) {
      ASSERT_NE(packed.block.find(name), std::string::npos) << name << " is not stored verbatim";
      ASSERT_EQ(packed.block.find(name), packed.block.rfind(name)) << name << " is not unique in the block";
    }
    // The undamaged block and launcher have to pass first, so that a failure further down can be
    // put down to the damage.
    for (const fs::path& file : {packed.block_file, packed.launcher_file}) {
      const auto outcome = verify(file);
      EXPECT_EQ(outcome.exit_code(), 0) << file << ": " << outcome.err;
      EXPECT_EQ(outcome.err, checksum ? "" : warning(file));
    }

    for (const torvel_test::Damage& d : torvel_test::damages_to_packed_files()) {
      SCOPED_TRACE(d.what);
      const int expected = d.status(checksum);
      const std::optional<std::string> bytes = torvel_test::damaged_copy(packed, d);
      // Some damages have no byte to change in one of the two variants. The status table and
      // damaged_copy must agree on which, so a damage that is not applied cannot pass unnoticed.
      ASSERT_EQ(bytes.has_value(), expected != torvel_test::kNoSuchByte);
      if (!bytes) continue;
      const fs::path damaged = scratch / "damaged";
      write_file(damaged, *bytes, 0755);
      const auto outcome = verify(damaged);
      EXPECT_EQ(outcome.exit_code(), expected) << outcome.err;
      // Damage that goes undetected is expected to end with 0, but the warning that the content
      // was not checked must still appear.
      if (expected == 0) {
        EXPECT_EQ(outcome.err, warning(damaged));
      } else {
        EXPECT_TRUE(outcome.err.starts_with("torvel-pack: \"" + damaged.native() + "\"")) << outcome.err;
      }
    }
  }
}

TEST(ListLines, ShowKindModeSizeNameAndTarget) {
  // The \x01 in the last name is a single control byte, and list is expected to print it as four
  // visible characters. The hex escape ends there only because 'n' is not a hex digit; a name
  // going on with a letter from a to f would change the byte.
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
  // The content adds up to 10 + 1234 + 0 = 1244 bytes; the link adds none. The first 62 characters
  // end inside the count of links, so the wording after that is not fixed here.
  EXPECT_EQ(format_totals(totals).substr(0, 62), "4 entries: 3 files (1 executable, 1244 bytes of content), 1 li");
}

// The block is found in a launcher through its symbols, and in a stripped
// one through its section.
TEST(ListAndVerify, FindTheBlockInLaunchers) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\necho hi\n", 0755);
  write_file(scratch / "app/share/data", "some data\n");
  const fs::path launcher = pack_tree(scratch / "app", "run", scratch / "launcher");
  // The original launcher is kept beside the stripped copy, so both ways of finding the block are
  // tried on the same content.
  ASSERT_EQ(run_program("/usr/bin/strip", {.arguments = {"-o", scratch / "stripped", launcher}}).exit_code(), 0);
  for (const fs::path& file : {launcher, scratch / "stripped"}) {
    SCOPED_TRACE(file);
    const auto list = run_program(torvel_pack_program(), {.arguments = {"list", file}});
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    // The script is 10 + 8 = 18 bytes and the data file 10. The directory share/ has no line of
    // its own and is not counted, hence 2 entries.
    EXPECT_TRUE(list.out.starts_with("file x            18  run\n"
                                     "file -            10  share/data\n"
                                     "2 entries: 2 files"))
        << list.out;
    const auto verify = run_program(torvel_pack_program(), {.arguments = {"verify", file}});
    EXPECT_EQ(verify.exit_code(), 0) << verify.err;
    EXPECT_NE(verify.out.find(": OK, 2 entries"), std::string::npos) << verify.out;
  }
}

TEST(ListAndVerify, ADamagedBlockFileAndAFileWithoutOneAreBadInput) {
  TempDir scratch;
  std::string block = torvel_test::block_of(with_main().end());
  // The last byte belongs to the trailer, so the frame itself stays sound and the message must be
  // about the trailer.
  block.back() ^= 1;
  write_file(scratch / "block", block);
  const auto verify = run_program(torvel_pack_program(), {.arguments = {"verify", scratch / "block"}});
  EXPECT_EQ(verify.exit_code(), EX_DATAERR);
  EXPECT_NE(verify.err.find("/block\": the trailer holds"), std::string::npos) << verify.err;
  // An ordinary program has no block to find. This ends with the same status as a damaged block
  // but with its own message, compared whole.
  const auto not_a_block = run_program(torvel_pack_program(), {.arguments = {"list", "/bin/sh"}});
  EXPECT_EQ(not_a_block.exit_code(), EX_DATAERR);
  EXPECT_EQ(not_a_block.err, "torvel-pack: \"/bin/sh\" is not a packed file (no block found)\n");
}

// Launcher-shaped files whose headers declare offsets and sizes that wrap
// around or run past the end (tests/fuzz/make-elf-seeds): each is refused
// with what is wrong, none is read outside the file.
TEST(ListAndVerify, CraftedElfHeadersAreRefusedNamingTheProblem) {
  // `seed` is the end of a file name in the corpus directory, and `problem` is the text that must
  // follow the quoted path in the error.
  struct Case {
    const char* seed;
    const char* problem;
  };
  const Case cases[] = {
      {"section-table-wraps", "declares its section headers beyond its end"},
      {"program-headers-wrap", "declares its program headers beyond its end"},
      {"block-section-wraps", "has a damaged symbol table"},
      {"block-section-past-end", "declares its .torvel_payload section beyond its end"},
      {"symbol-table-huge", "declares its symbol table beyond its end"},
      {"symbol-below-its-section", "has a damaged symbol table"},
      {"options-offset-wraps", "declares offsets or sizes that wrap around"},
      {"room-not-zero", "has a byte other than zero after its packing options record, at byte 13"},
  };
  const std::string sound = std::string(VERIFY_CORPUS_DIR) + "/seed-elf-sound";
  // The sound file has to pass first; otherwise the refusals below could come from something other
  // than the header each seed is named for.
  EXPECT_EQ(run_program(torvel_pack_program(), {.arguments = {"verify", sound}}).exit_code(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string file = std::string(VERIFY_CORPUS_DIR) + "/seed-elf-" + c.seed;
    const auto verify = run_program(torvel_pack_program(), {.arguments = {"verify", file}});
    EXPECT_EQ(verify.exit_code(), EX_DATAERR);
    // Including the closing quote and the space ties the problem to the file, as in
    // seed-elf-symbol-table-huge" declares its symbol table beyond its end.
    EXPECT_NE(verify.err.find(std::string("seed-elf-") + c.seed + "\" " + c.problem), std::string::npos)
        << verify.err;
  }
}

}  // namespace
}  // namespace torvel::pack
