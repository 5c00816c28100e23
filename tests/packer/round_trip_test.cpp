// A tree goes through scan, entry stream and compression, and comes back
// byte for byte through the block reader.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>

#include "packer/block_reader.h"
#include "packer/block_writer.h"
#include "packer/entry_stream.h"
#include "packer/source_tree.h"
#include "payload/block_format.h"
#include "tests/support/files.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::make_symlink;
using torvel_test::TempDir;
using torvel_test::write_file;

std::string all_byte_values() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Compressible but not trivially: words drawn from a small vocabulary.
std::string text_like(size_t length, unsigned seed) {
  static const char* const kWords[] = {"launcher ", "block ", "entry ", "frame ", "window ", "zstd\n", "link "};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < length) text += kWords[random() % std::size(kWords)];
  text.resize(length);
  return text;
}

struct Expected {
  std::string name;
  unsigned char flags;
  std::string link_target;
  std::string content;
};

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path app = scratch_ / "app";
    add_file(app, "bin/app", "#!/bin/sh\necho app\n", true);
    add_file(app, "empty", "", false);
    add_file(app, "data/all_bytes.bin", all_byte_values(), false);
    // Larger than the decoder's window, so content is read in pieces.
    add_file(app, "data/big.txt", text_like(300'000, 1), false);
    add_file(app, "deep/a/b/c/note.txt", "nested\n", false);
    add_file(app, "tool.sh", "#!/bin/sh\n", true);
    // Sorted by path bytes: '-' < '.' < '/', which a per-directory walk gets wrong.
    add_file(app, "a-b", "1", false);
    add_file(app, "a.b", "2", false);
    add_file(app, "a/b", "3", false);
    add_file(app, "name with blanks", "4", false);
    add_file(app, "raw\xff\x01name", "5", false);
    add_link(app, "rel", "data/all_bytes.bin");
    add_link(app, "abs", "/etc/hostname");
    add_link(app, "dangling", "missing/file");
    add_link(app, "deep/up", "../../tool.sh");
    // A link to a directory is stored as a link, never walked into.
    add_link(app, "deep_link", "deep/a");
  }

  void add_file(const fs::path& app, const std::string& name, const std::string& content, bool executable) {
    write_file(app / name, content, executable ? 0755 : 0644);
    expected_.push_back({name, static_cast<unsigned char>(executable ? ENTRY_EXECUTABLE : 0), "", content});
  }

  void add_link(const fs::path& app, const std::string& name, const std::string& target) {
    make_symlink(target, app / name);
    expected_.push_back({name, ENTRY_SYMLINK, target, ""});
  }

  // Main first, then every other entry sorted by name bytes.
  std::vector<Expected> expected_order(const std::string& main) const {
    std::vector<Expected> order;
    for (const Expected& entry : expected_) {
      if (entry.name == main) order.push_back(entry);
    }
    std::vector<Expected> rest;
    for (const Expected& entry : expected_) {
      if (entry.name != main) rest.push_back(entry);
    }
    std::sort(rest.begin(), rest.end(), [](const Expected& a, const Expected& b) { return a.name < b.name; });
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
  }

  std::vector<std::byte> pack(const BlockOptions& options = {}) {
    const SourceTree tree = scan_source_tree(scratch_ / "app", {"bin/app", {}, {}});
    MemorySink sink;
    write_block(tree.entries, options, sink);
    return sink.data;
  }

  TempDir scratch_;
  std::vector<Expected> expected_;
};

TEST_F(RoundTrip, EveryEntryComesBackByteForByteInOrder) {
  const std::vector<DecodedEntry> decoded = decode_block(pack());
  const std::vector<Expected> expected = expected_order("bin/app");
  ASSERT_EQ(decoded.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + expected[i].name);
    EXPECT_EQ(decoded[i].name, expected[i].name);
    EXPECT_EQ(decoded[i].flags, expected[i].flags);
    EXPECT_EQ(decoded[i].link_target, expected[i].link_target);
    EXPECT_TRUE(decoded[i].content == expected[i].content);
  }
}

TEST_F(RoundTrip, BlockHasMagicOneFrameAndTrailer) {
  const std::vector<std::byte> block = pack();
  ASSERT_GT(block.size(), kBlockMagicSize + kBlockTrailerSize);
  EXPECT_EQ(std::memcmp(block.data(), kBlockMagic, kBlockMagicSize), 0);
  const size_t frame = ZSTD_findFrameCompressedSize(block.data() + kBlockMagicSize, block.size() - kBlockMagicSize);
  ASSERT_FALSE(ZSTD_isError(frame));
  ASSERT_EQ(block.size(), kBlockMagicSize + frame + kBlockTrailerSize);
  std::uint64_t trailer = 0;
  for (int i = 7; i >= 0; --i) trailer = (trailer << 8) | std::to_integer<std::uint64_t>(block[block.size() - 8 + i]);
  EXPECT_EQ(trailer, kBlockMagicSize + frame);
}

TEST_F(RoundTrip, SameInputGivesTheSameBlock) { EXPECT_TRUE(pack() == pack()); }

// zstd makes the same frame for every worker count from one up; this needs
// a stream of several jobs (a job is 4 windows) to mean anything.
TEST(Reproducible, BlockDoesNotDependOnThreadCount) {
  TempDir scratch;
  write_file(scratch / "app/main", "#!/bin/sh\n", 0755);
  for (unsigned i = 0; i < 6; ++i) write_file(scratch / ("app/part" + std::to_string(i)), text_like(500'000, i));
  const SourceTree tree = scan_source_tree(scratch / "app", {"main", {}, {}});
  std::vector<std::vector<std::byte>> blocks;
  for (int threads : {1, 2, 3, 4}) {
    MemorySink sink;
    write_block(tree.entries, {.level = 3, .window_log = 17, .threads = threads}, sink);
    blocks.push_back(std::move(sink.data));
  }
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_TRUE(blocks[i] == blocks[0]) << "thread count #" << i;
}

// What the frame header declares under each option; the first row is what
// the packer writes by default, the last the shape launchers have always
// been built with.
TEST(FrameHeader, FollowsTheOptions) {
  TempDir scratch;
  write_file(scratch / "app/main", "#!/bin/sh\n" + text_like(10'000, 7), 0755);
  const SourceTree tree = scan_source_tree(scratch / "app", {"main", {}, {}});
  struct Case {
    const char* what;
    BlockOptions options;
    bool expect_content_size;
    bool expect_checksum;
    unsigned long long expect_window;  // 0: not checked (shrunk to the content)
  };
  const Case cases[] = {
      {"defaults", {.level = 3, .threads = 1}, true, true, 0},
      {"no checksum", {.level = 3, .threads = 1, .checksum = false}, true, false, 0},
      {"neither", {.level = 3, .window_log = 21, .threads = 1, .content_size = false, .checksum = false}, false,
       false, 1ull << 21},
      {"no content size", {.level = 3, .window_log = 27, .threads = 1, .content_size = false}, false, true,
       1ull << 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    write_block(tree.entries, c.options, sink);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, sink.data.data() + kBlockMagicSize, sink.data.size() - kBlockMagicSize), 0u);
    EXPECT_EQ(header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN, c.expect_content_size);
    if (c.expect_content_size) {
      EXPECT_EQ(header.frameContentSize, entry_stream_size(tree.entries));
    }
    EXPECT_EQ(header.checksumFlag != 0, c.expect_checksum);
    if (c.expect_window != 0) {
      EXPECT_EQ(header.windowSize, c.expect_window);
    }
    EXPECT_EQ(decode_block(sink.data).size(), 1u);
  }
}

}  // namespace
}  // namespace torvel::pack
