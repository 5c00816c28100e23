// list and verify on good blocks, hand-made bad streams and damaged copies.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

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
using torvel_test::read_file;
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

// zstd decodes a frame whose header has its unused bit set, or declares a
// window that is no power of two, as it did before: only verify tells.
TEST(Verify, RefusesFrameHeadersThePackerNeverWrites) {
  const std::string frame =
      torvel_test::make_frame(with_main().end().bytes(), {.window_log = 17, .content_size = false});
  struct Case {
    size_t at;  // in the frame: the descriptor, then the window descriptor
    char mask;
    std::string message;
  };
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
    EXPECT_EQ(decode_block(bytes).size(), 1u) << c.message;
    EXPECT_EQ(verify_message(bytes), c.message);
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

// The file offsets, in a launcher, of the header of a section and of the
// symbol table entry of a symbol.
class ElfOffsets {
 public:
  explicit ElfOffsets(const std::string& elf) : elf_(elf) { std::memcpy(&header_, elf.data(), sizeof header_); }

  size_t section_header(std::string_view name) const {
    const Elf64_Shdr names = section(header_.e_shstrndx);
    for (size_t i = 0; i < header_.e_shnum; ++i) {
      if (string_at(names, section(i).sh_name) == name) return header_.e_shoff + i * sizeof(Elf64_Shdr);
    }
    throw std::runtime_error("no section " + std::string(name));
  }

  size_t symbol_entry(std::string_view name) const {
    for (size_t i = 0; i < header_.e_shnum; ++i) {
      const Elf64_Shdr table = section(i);
      if (table.sh_type != SHT_SYMTAB) continue;
      for (size_t at = table.sh_offset; at < table.sh_offset + table.sh_size; at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, elf_.data() + at, sizeof symbol);
        if (string_at(section(table.sh_link), symbol.st_name) == name) return at;
      }
    }
    throw std::runtime_error("no symbol " + std::string(name));
  }

 private:
  Elf64_Shdr section(size_t index) const {
    Elf64_Shdr entry;
    std::memcpy(&entry, elf_.data() + header_.e_shoff + index * sizeof entry, sizeof entry);
    return entry;
  }

  std::string_view string_at(const Elf64_Shdr& table, size_t offset) const {
    return elf_.c_str() + table.sh_offset + offset;
  }

  const std::string& elf_;
  Elf64_Ehdr header_;
};

// One tree packed by torvel-pack as a block file and as a launcher. Its
// content is random and does not compress, so zstd stores the entry stream
// verbatim: a changed byte of the frame is a changed byte of the stream,
// and the names can be found in the frame.
struct Packed {
  bool checksum = false;
  std::string block;
  std::string launcher;

  size_t frame_size() const { return block.size() - kBlockMagicSize - kBlockTrailerSize; }
  size_t block_in_launcher() const { return launcher.find(block); }
};

// Each damage to a sound block or launcher, with a checksum in the frame
// and without, and the status verify ends with. Without a checksum, changed
// content (names included) decodes as readily as the original: verify
// passes it with a warning, and nothing else can tell either.
TEST(VerifyStatus, EachDamageWithAndWithoutAChecksum) {
  TempDir scratch;
  write_file(scratch / "app/bin/app", "#!/bin/sh\n" + torvel_test::incompressible_content(20'000, 11), 0755);
  write_file(scratch / "app/data/b", torvel_test::incompressible_content(20'000, 12));
  write_file(scratch / "app/data/c", torvel_test::incompressible_content(20'000, 13));

  using Where = std::function<std::optional<size_t>(const Packed&)>;
  const auto in_frame = [](double fraction) -> Where {
    return [=](const Packed& p) { return kBlockMagicSize + static_cast<size_t>(fraction * p.frame_size()); };
  };
  const auto in_name = [](std::string name, size_t index) -> Where {
    return [=](const Packed& p) { return p.block.find(name + '\0') + index; };
  };
  const auto in_launcher = [](std::function<size_t(const Packed&, const ElfOffsets&)> at) -> Where {
    return [=](const Packed& p) { return at(p, ElfOffsets(p.launcher)); };
  };
  constexpr int kNoSuchByte = -1;
  struct Damage {
    const char* what;
    bool launcher;  // else the block file
    Where where;    // of the byte changed; nullopt where the file has no such byte
    char mask;      // XORed into it
    int status_with_checksum;
    int status_without;
  };
  const Damage damages[] = {
      {"a byte early in the frame", false, in_frame(0.125), 0x01, 1, 0},
      {"a byte in the middle of the frame", false, in_frame(0.5), 0x01, 1, 0},
      {"a byte late in the frame", false, in_frame(0.875), 0x01, 1, 0},
      {"a byte of the first entry's name", false, in_name("bin/app", 4), 0x01, 1, 0},
      {"a name turned into the terminator", false, in_name("data/c", 0), 'd', 1, 1},
      {"a byte of the checksum", false,
       [](const Packed& p) -> std::optional<size_t> {
         if (!p.checksum) return std::nullopt;
         return p.block.size() - kBlockTrailerSize - 2;
       },
       0x01, 1, kNoSuchByte},
      {"a byte of the trailer", false, [](const Packed& p) { return p.block.size() - kBlockTrailerSize; }, 0x01, 1, 1},
      {"the frame header's unused bit", false, [](const Packed&) { return kBlockMagicSize + 4; }, 0x10, 1, 1},
      {"the frame header's content size", false, [](const Packed&) { return kBlockMagicSize + 5; }, 0x01, 1, 1},
      {"the block's length at its size symbol", true,
       in_launcher([](const Packed& p, const ElfOffsets&) {
         return p.block_in_launcher() + (p.block.size() + 7) / 8 * 8;
       }),
       0x01, 1, 1},
      {"the size of the block's section", true,
       in_launcher([](const Packed&, const ElfOffsets& elf) {
         return elf.section_header(TORVEL_BLOCK_SECTION) + offsetof(Elf64_Shdr, sh_size);
       }),
       0x08, 1, 1},
      {"the address of the block's data symbol", true,
       in_launcher([](const Packed&, const ElfOffsets& elf) {
         return elf.symbol_entry(TORVEL_BLOCK_DATA_SYMBOL) + offsetof(Elf64_Sym, st_value);
       }),
       0x10, 1, 1},
      {"the address of the block's size symbol", true,
       in_launcher([](const Packed&, const ElfOffsets& elf) {
         return elf.symbol_entry(TORVEL_BLOCK_SIZE_SYMBOL) + offsetof(Elf64_Sym, st_value);
       }),
       0x08, 1, 1},
  };

  const auto verify = [](const fs::path& file) {
    return run_program(torvel_pack_program(), {.arguments = {"verify", file}});
  };
  const auto warning = [](const fs::path& file) {
    return "torvel-pack: warning: \"" + file.native() +
           "\": the frame has no checksum, so the content itself cannot be checked\n";
  };
  for (const bool checksum : {true, false}) {
    SCOPED_TRACE(checksum ? "with a checksum" : "without a checksum");
    const std::vector<std::string> options =
        checksum ? std::vector<std::string>{} : std::vector<std::string>{"--no-checksum"};
    const fs::path sound = pack_tree(scratch / "app", "bin/app", scratch / "launcher", options);
    std::vector<std::string> block_command = {"block", scratch / "app", "--main", "bin/app", "-o", scratch / "block"};
    block_command.insert(block_command.end(), options.begin(), options.end());
    ASSERT_EQ(run_program(torvel_pack_program(), {.arguments = block_command}).exit_code(), 0);
    const Packed packed{checksum, read_file(scratch / "block"), read_file(sound)};
    ASSERT_NE(packed.block_in_launcher(), std::string::npos);
    for (const char* name : {"bin/app", "data/c"}) {
      ASSERT_NE(packed.block.find(name), std::string::npos) << name << " is not stored verbatim";
      ASSERT_EQ(packed.block.find(name), packed.block.rfind(name)) << name << " is not unique in the block";
    }
    for (const fs::path& file : {scratch / "block", sound}) {
      const auto outcome = verify(file);
      EXPECT_EQ(outcome.exit_code(), 0) << file << ": " << outcome.err;
      EXPECT_EQ(outcome.err, checksum ? "" : warning(file));
    }

    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      const int expected = checksum ? d.status_with_checksum : d.status_without;
      const std::optional<size_t> at = d.where(packed);
      ASSERT_EQ(at.has_value(), expected != kNoSuchByte);
      if (!at) continue;
      std::string bytes = d.launcher ? packed.launcher : packed.block;
      ASSERT_LT(*at, bytes.size());
      bytes[*at] = static_cast<char>(bytes[*at] ^ d.mask);
      const fs::path damaged = scratch / "damaged";
      write_file(damaged, bytes, 0755);
      const auto outcome = verify(damaged);
      EXPECT_EQ(outcome.exit_code(), expected) << outcome.err;
      if (expected == 0) {
        EXPECT_EQ(outcome.err, warning(damaged));
      } else {
        EXPECT_TRUE(outcome.err.starts_with("torvel-pack: \"" + damaged.native() + "\"")) << outcome.err;
      }
    }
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
  EXPECT_EQ(not_a_block.err, "torvel-pack: \"/bin/sh\" is not a packed file (no block found)\n");
}

// Launcher-shaped files whose headers declare offsets and sizes that wrap
// around or run past the end (tests/fuzz/make-elf-seeds): each is refused
// with what is wrong, none is read outside the file.
TEST(ListAndVerify, CraftedElfHeadersAreRefusedNamingTheProblem) {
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
  EXPECT_EQ(run_program(torvel_pack_program(), {.arguments = {"verify", sound}}).exit_code(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string file = std::string(VERIFY_CORPUS_DIR) + "/seed-elf-" + c.seed;
    const auto verify = run_program(torvel_pack_program(), {.arguments = {"verify", file}});
    EXPECT_EQ(verify.exit_code(), 1);
    EXPECT_NE(verify.err.find(std::string("seed-elf-") + c.seed + "\" " + c.problem), std::string::npos)
        << verify.err;
  }
}

}  // namespace
}  // namespace torvel::pack
