// Loader rooms end to end: a block written with rooms through the packer's
// API, carried by `block` and `link`, shown by `list`, held by `verify`,
// filled by `extract` and by launchers (per run and cached) with the
// loader's path where the files are unpacked; damaged records refused.
#include <gtest/gtest.h>
#include <sysexits.h>

#include <string>
#include <vector>

#include "packer/block_writer.h"
#include "packer/pack.h"
#include "payload/rooms_record.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::read_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

constexpr char kCarried[] = ".torvel-libs";
constexpr char kLoader[] = "ld.so";
// The data file: 100 bytes of 'a', a room of 200 bytes holding a path, then
// 'z' up to 40,000 bytes but for a second room.
constexpr std::uint64_t kRoomOffset = 100;
constexpr std::uint64_t kRoomSize = 200;
// A second room straddling the launcher's 32 KiB copy chunk.
constexpr std::uint64_t kStraddleOffset = 32768 - 50;

std::string room_bytes(const std::string& path, std::uint64_t size) {
  std::string bytes = path;
  bytes.resize(size, '\0');
  return bytes;
}

std::string data_with(const std::string& path) {
  std::string data(40000, 'z');
  data.replace(0, kRoomOffset, std::string(kRoomOffset, 'a'));
  data.replace(kRoomOffset, kRoomSize, room_bytes(path, kRoomSize));
  data.replace(kStraddleOffset, kRoomSize, room_bytes(path, kRoomSize));
  return data;
}

const char kScript[] = "#!/bin/sh\nprintf '%s\\n' \"${0%/*}\"\ncat \"${0%/*}/data\"\n";

class LoaderRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tree_ / "run", kScript, 0755);
    write_file(tree_ / "data", data_with("/lib64/ld-linux-x86-64.so.2"));
    write_file(tree_ / kCarried / kLoader, "loader");
  }

  // The tree's entries, the data file with its two rooms.
  std::vector<SourceEntry> entries(std::vector<LoaderRoom> rooms = {{kRoomOffset, kRoomSize},
                                                                     {kStraddleOffset, kRoomSize}}) const {
    std::vector<SourceEntry> list;
    for (const char* name : {"run", "data", ".torvel-libs/ld.so"}) {
      SourceEntry entry;
      entry.name = name;
      entry.source = tree_ / name;
      entry.size = fs::file_size(entry.source);
      entry.executable = entry.name == "run";
      if (entry.name == "data") entry.loader_rooms = rooms;
      list.push_back(entry);
    }
    return list;
  }

  fs::path block_file() {
    BlockOptions options;
    options.threads = 1;
    options.loader = {kCarried, kLoader};
    write_block_file(entries(), options, scratch_ / "block");
    return scratch_ / "block";
  }

  fs::path launcher(const std::vector<std::string>& options = {}) {
    const fs::path block = block_file();
    std::vector<std::string> arguments = {"link", block, "-o", scratch_ / "app", "-q"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto linked = run_program(torvel_pack_program(), {.arguments = arguments});
    EXPECT_EQ(linked.exit_code(), 0) << linked.err;
    return scratch_ / "app";
  }

  TempDir scratch_;
  fs::path tree_ = scratch_.path() / "tree";
};

// What the launcher's program printed: the directory it ran in, then the
// data file, whose rooms must name the loader below that directory.
void expect_filled(const std::string& out) {
  const size_t newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  const std::string directory = out.substr(0, newline);
  EXPECT_EQ(directory.front(), '/');
  EXPECT_EQ(out.substr(newline + 1), data_with(directory + "/" + kCarried + "/" + kLoader));
}

TEST_F(LoaderRooms, BlockAndLinkCarryTheRecordAndListShowsIt) {
  const fs::path block = block_file();
  for (const fs::path& file : {block, launcher()}) {
    SCOPED_TRACE(file);
    const auto listed = run_program(torvel_pack_program(), {.arguments = {"list", file}});
    EXPECT_EQ(listed.exit_code(), 0) << listed.err;
    EXPECT_NE(listed.out.find("self-contained: carried directory \".torvel-libs\", loader \"ld.so\", written into 2 rooms in 1 program\n"),
              std::string::npos)
        << listed.out;
    const auto verified = run_program(torvel_pack_program(), {.arguments = {"verify", file}});
    EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
  }
}

TEST_F(LoaderRooms, LaunchersFillTheRoomsWhereTheyUnpack) {
  const fs::path per_run = launcher();
  const TempDir temp;
  const auto ran = run_program(per_run, {.tmpdir = temp.path()});
  ASSERT_EQ(ran.exit_code(), 0) << ran.err;
  expect_filled(ran.out);

  const fs::path cached = launcher({"--cache"});
  const TempDir cache;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto again = run_program(cached, {.environment = {{"XDG_CACHE_HOME", cache.path().native()}},
                                            .tmpdir = temp.path()});
    ASSERT_EQ(again.exit_code(), 0) << again.err;
    expect_filled(again.out);
    // The copy's final place, never the private directory it was made in.
    EXPECT_EQ(again.out.rfind(fs::canonical(cache.path()).native() + "/torvel-onefile/app-", 0), 0u) << again.out;
    EXPECT_EQ(again.out.find(".partial."), std::string::npos);
  }
  // A cache moved elsewhere holds a copy whose files name the old place:
  // another copy is made for the new one.
  const TempDir moved;
  fs::rename(cache.path() / "torvel-onefile", moved.path() / "torvel-onefile");
  const auto elsewhere = run_program(cached, {.environment = {{"XDG_CACHE_HOME", moved.path().native()}},
                                              .tmpdir = temp.path()});
  ASSERT_EQ(elsewhere.exit_code(), 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out.rfind(fs::canonical(moved.path()).native() + "/torvel-onefile/app-", 0), 0u) << elsewhere.out;
  expect_filled(elsewhere.out);
}

TEST_F(LoaderRooms, ADirectoryTooLongForTheRoomEndsTheRunLeavingNothing) {
  const fs::path per_run = launcher();
  // Deep enough that the run directory's path leaves no room in 200 bytes.
  const TempDir temp;
  const fs::path deep = temp.path() / std::string(120, 'd') / std::string(120, 'e');
  fs::create_directories(deep);
  const auto ran = run_program(per_run, {.tmpdir = deep});
  EXPECT_EQ(ran.exit_code(), 2);
  EXPECT_NE(ran.err.find("Error, the unpack directory's path is "), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("bytes, and the room for the program loader's path holds "), std::string::npos) << ran.err;
  EXPECT_TRUE(fs::is_empty(deep)) << "left behind in " << deep;
}

TEST_F(LoaderRooms, ExtractFillsTheRoomsWithTheDirectorysPath) {
  const fs::path out = scratch_.path() / "out";
  const auto extracted = run_program(torvel_pack_program(), {.arguments = {"extract", block_file(), out, "-q"}});
  ASSERT_EQ(extracted.exit_code(), 0) << extracted.err;
  const std::string directory = fs::canonical(out).native();
  EXPECT_EQ(read_file(out / "data"), data_with(directory + "/" + kCarried + "/" + kLoader));
}

// Damaged records, each one change to the sound block file's record: verify
// refuses them with status 65, and a launcher carrying one writes nothing.
TEST_F(LoaderRooms, DamagedRecordsAreRefused) {
  const std::string sound = read_file(block_file());
  const size_t record = sound.rfind("QJR");
  ASSERT_NE(record, std::string::npos);
  auto with_room = [&](std::uint64_t index, int field, std::uint64_t value) {
    std::string damaged = sound;
    unsigned char bytes[8];
    write_u64_le(value, bytes);
    damaged.replace(record + kRoomsHeaderSize + index * kRoomEntrySize + field * 8, 8,
                    std::string(reinterpret_cast<char*>(bytes), 8));
    return damaged;
  };
  struct Case {
    const char* what;
    std::string file;
    const char* says;
  } cases[] = {
      {"a room past its file's end", with_room(1, 1, 40000 - 10), "lies outside its content"},
      {"a room in an entry too small for it", with_room(1, 0, 2), "lies outside its content"},
      {"an entry past the last", with_room(1, 0, 7), "names entry 8, but the block holds 3 entries"},
      {"a room over bytes that are no path", with_room(0, 1, 1000), "does not hold a path ended by NUL"},
      {"rooms out of order", with_room(0, 1, kStraddleOffset + 1), "out of order or overlapping"},
      {"a room too large", with_room(0, 2, 5000), "more than 4096 bytes"},
      {"a cut record", sound.substr(0, sound.size() - 1), "names its carried directory or loader wrongly"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    write_file(scratch_.path() / "damaged", row.file);
    const auto verified = run_program(torvel_pack_program(), {.arguments = {"verify", scratch_.path() / "damaged"}});
    EXPECT_EQ(verified.exit_code(), EX_DATAERR);
    EXPECT_NE(verified.err.find(row.says), std::string::npos) << verified.err;
  }
  // The launcher: the record's check and the check against the entries.
  for (const Case& row : {cases[0], cases[2], cases[4]}) {
    SCOPED_TRACE(row.what);
    write_file(scratch_.path() / "damaged", row.file);
    const auto linked = run_program(
        torvel_pack_program(), {.arguments = {"link", scratch_.path() / "damaged", "-o", scratch_.path() / "bad", "-q"}});
    ASSERT_EQ(linked.exit_code(), 0) << linked.err;
    const TempDir temp;
    const auto ran = run_program(scratch_.path() / "bad", {.tmpdir = temp.path()});
    EXPECT_EQ(ran.exit_code(), 2);
    EXPECT_EQ(ran.out, "Error, couldn't decode attached data.\n");
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
}

}  // namespace
}  // namespace torvel::pack
