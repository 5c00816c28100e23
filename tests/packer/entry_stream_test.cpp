// What goes into the entry stream: files that change under the packer,
// exclusions, hard links.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "packer/block_reader.h"
#include "packer/block_writer.h"
#include "packer/entry_stream.h"
#include "packer/pack.h"
#include "packer/pack_error.h"
#include "packer/source_tree.h"
#include "tests/support/files.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::make_symlink;
using torvel_test::TempDir;
using torvel_test::write_file;

// Runs `change` once, after the stream has passed `after_bytes`: a file
// changing while the packer reads it, without any timing.
class ChangingSink : public ByteSink {
 public:
  // `change` may be empty, for a case whose change has already been made; write() then only counts
  // bytes.
  ChangingSink(std::uint64_t after_bytes, std::function<void()> change)
      : after_bytes_(after_bytes), change_(std::move(change)) {}
  void write(Bytes bytes) override {
    seen_ += bytes.size();
    // The count includes the bytes of the current call, so the change runs inside the write that
    // crosses the limit, before the packer goes on reading. std::exchange empties change_ before
    // the call, which keeps later writes from running it again.
    if (change_ && seen_ > after_bytes_) std::exchange(change_, nullptr)();
  }

 private:
  std::uint64_t after_bytes_;
  std::uint64_t seen_ = 0;
  std::function<void()> change_;
};

TEST(EntryStream, FileThatChangesWhileReadIsRefused) {
  constexpr std::uint64_t kBig = 3 << 20;  // several read chunks
  struct Case {
    const char* what;
    // Counted over the whole stream, not over app/data alone. kBig + 20 is more than the 3,145,728
    // bytes of data's content, so it also needs main's 10 bytes and the records' own fields to be
    // passed.
    std::uint64_t change_after;  // stream bytes; 0 means before reading starts
    off_t new_size;              // -1: rewritten in place at the same size
  };
  const Case cases[] = {
      {"grown after the scan", 0, kBig + 1},
      {"shrunk after the scan", 0, kBig - 1},
      {"grown while read", kBig / 2, kBig + 100},
      {"shrunk while read", kBig / 2, kBig / 2 + 10},
      {"grown right after its last byte was read", kBig + 20, kBig + 1},
      {"rewritten at the same size where it was read already", kBig / 2, -1},
      {"rewritten at the same size after its last byte was read", kBig + 20, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    write_file(scratch / "app/main", "#!/bin/sh\n", 0755);
    write_file(scratch / "app/data", std::string(kBig, 'x'));
    // The scan has to come before the change: it sees app/data at kBig bytes, and the packer is
    // expected to notice that the file no longer matches.
    const SourceTree tree = scan_source_tree(scratch / "app", {"main", {}, {}});
    const auto change = [&] {
      if (c.new_size >= 0) {
        ASSERT_EQ(::truncate((scratch / "app/data").c_str(), c.new_size), 0);
      } else {
        // Another second's modification time, however coarse the clock.
        write_file(scratch / "app/data", std::string(kBig, 'y'));
        // UTIME_OMIT leaves the access time alone; the second element sets the modification time
        // to one second after the epoch, far from the time of the file just written.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (scratch / "app/data").c_str(), times, 0), 0);
      }
    };
    if (c.change_after == 0) change();
    // When the change was made above, the sink gets an empty function so that it is not made
    // twice. The lambda refers to `scratch` and the case, which both outlive the sink.
    ChangingSink sink(c.change_after, c.change_after == 0 ? std::function<void()>() : change);
    try {
      write_entry_stream(tree.entries, sink);
      ADD_FAILURE() << "not refused";
    } catch (const PackError& error) {
      // Only a case with a new size expects the word "size": growing gives "changed size while it
      // was being packed", rewriting in place gives "changed while it was being packed".
      EXPECT_EQ(std::string(error.what()), "\"" + (scratch / "app/data").native() + "\" changed " +
                                               (c.new_size >= 0 ? "size " : "") + "while it was being packed");
    }
  }
}

TEST(EntryStream, RefusedBlockLeavesNoOutput) {
  TempDir scratch;
  write_file(scratch / "app/main", "#!/bin/sh\n", 0755);
  write_file(scratch / "app/data", "12345");
  const SourceTree tree = scan_source_tree(scratch / "app", {"main", {}, {}});
  // The scan saw 5 bytes and the file now has 4, so writing the block must fail partway. The
  // output has a directory of its own, where a leftover temporary file would show up as well as a
  // partial block.
  write_file(scratch / "app/data", "1234");
  fs::create_directory(scratch / "out");
  EXPECT_THROW(write_block_file(tree.entries, {}, scratch / "out/block"), PackError);
  EXPECT_TRUE(fs::is_empty(scratch / "out"));
}

TEST(EntryStream, StreamSizeIsExact) {
  TempDir scratch;
  write_file(scratch / "app/main", "#!/bin/sh\n", 0755);
  write_file(scratch / "app/a/b", "content");
  make_symlink("a/b", scratch / "app/link");
  const SourceTree tree = scan_source_tree(scratch / "app", {"main", {}, {}});
  MemorySink sink;
  write_entry_stream(tree.entries, sink);
  // The size is computed from the scanned entries alone, so it must agree with the writer byte for
  // byte. The tree has an executable, a nested file and a link to cover their different records.
  EXPECT_EQ(sink.data.size(), entry_stream_size(tree.entries));
}

// A pattern without an inner "/" is compared with the last component, one with it with the whole
// path. A leading "/" keeps the path form and a trailing one is ignored. The match covers the full
// component: "cache" does not match "cache.txt".
TEST(Exclude, PatternsMatchNamesOrWholePaths) {
  struct Case {
    const char* pattern;
    const char* name;
    bool excluded;
  };
  const Case cases[] = {
      {"*.pyc", "mod.pyc", true},
      {"*.pyc", "lib/deep/mod.pyc", true},
      {"*.pyc", "lib/mod.py", false},
      {"__pycache__", "lib/__pycache__", true},
      {"cache", "lib/cache.txt", false},
      {"lib/*.a", "lib/libx.a", true},
      {"lib/*.a", "lib/sub/libx.a", false},  // "*" stops at "/" in a path pattern
      {"lib/*.a", "other/lib/libx.a", false},
      {"/lib/*.a", "lib/libx.a", true},
      {"docs/", "docs", true},
      {"*", "anything/at/all", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_exclude(c.pattern, c.name), c.excluded) << c.pattern << " vs " << c.name;
  }
}

TEST(Exclude, ExcludedDirectoryTakesItsContentAlong) {
  TempDir scratch;
  write_file(scratch / "app/main", "#!/bin/sh\n", 0755);
  write_file(scratch / "app/keep.txt", "k");
  write_file(scratch / "app/cache/a/b.txt", "x");
  write_file(scratch / "app/lib/x.pyc", "x");
  write_file(scratch / "app/lib/x.py", "x");
  // "cache" does not match the name "cache/a/b.txt" itself; that file goes because its directory
  // does. lib stays, losing only x.pyc. Directories have no entries of their own, and main comes
  // first although keep.txt sorts before it.
  const SourceTree tree = scan_source_tree(scratch / "app", {"main", {"cache", "*.pyc"}, {}});
  std::vector<std::string> names;
  for (const SourceEntry& entry : tree.entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "keep.txt", "lib/x.py"}));
  EXPECT_TRUE(tree.warnings.empty());
}

TEST(EntryStream, HardLinksAreStoredAsSeparateCopies) {
  TempDir scratch;
  write_file(scratch / "app/main", "#!/bin/sh\n", 0755);
  write_file(scratch / "app/one", "shared content");
  fs::create_hard_link(scratch / "app/one", scratch / "app/two");
  const SourceTree tree = scan_source_tree(scratch / "app", {"main", {}, {}});
  MemorySink sink;
  write_block(tree.entries, {.level = 3}, sink);
  const auto entries = decode_block(sink.data);
  // Stops the test here on a wrong count, since the lines below index up to entries[2]. Entry 0 is
  // main.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "one");
  EXPECT_EQ(entries[2].name, "two");
  EXPECT_EQ(entries[2].flags, 0);
  EXPECT_EQ(entries[2].content, "shared content");
}

}  // namespace
}  // namespace torvel::pack
