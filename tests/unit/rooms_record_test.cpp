// The interpreter rooms record's one reader and its fill rule
// (payload/rooms_record.h): records built byte by byte, each damaged row
// one change to a sound record.
#include "payload/rooms_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Record = std::vector<unsigned char>;

// Lays out the magic, a little-endian 64-bit room count, the fixed-size room entries, then the
// directory and the loader, each ended by a NUL. Nothing is checked here, so unsound rooms and
// names go in as given. The default UINT64_MAX for declared means the real number of rooms;
// another value makes the count disagree with the entries.
Record rooms_record(const std::vector<Room>& rooms, const std::string& directory = ".torvel-libs",
                    const std::string& loader = "ld.so", uint64_t declared = UINT64_MAX) {
  Record record(kRoomsMagic, kRoomsMagic + kRoomsMagicSize);
  // The resize comes before the count and rooms are written, because both are stored in place
  // through pointers into the vector. The names are appended afterwards, which may move the
  // buffer.
  record.resize(kRoomsHeaderSize + rooms.size() * kRoomEntrySize);
  write_u64_le(declared == UINT64_MAX ? rooms.size() : declared, record.data() + kRoomsMagicSize);
  for (size_t i = 0; i < rooms.size(); ++i) write_room(rooms[i], record.data() + kRoomsHeaderSize + i * kRoomEntrySize);
  record.insert(record.end(), directory.begin(), directory.end());
  record.push_back(0);
  record.insert(record.end(), loader.begin(), loader.end());
  record.push_back(0);
  return record;
}

// A record and the single problem the reader is to report for it, kNone for a sound one.
struct RecordCase {
  const char* what;
  Record record;
  RoomsProblem problem;
};

TEST(RoomsRecord, ReadsSoundRecordsAndNamesTheFirstProblem) {
  // One byte short of a full header. The magic itself may be intact, yet the reader reports kMagic
  // for this too.
  Record short_header = rooms_record({});
  short_header.resize(kRoomsHeaderSize - 1);
  Record wrong_magic = rooms_record({});
  wrong_magic[2] = 'T';
  Record no_loader_end = rooms_record({{0, 0, 10}});
  no_loader_end.pop_back();
  // With an empty loader the record ends in 'd', NUL, NUL. Dropping two bytes leaves the directory
  // as the last thing in the record, without its terminator.
  Record no_directory_end = rooms_record({{0, 0, 10}}, "d", "");
  no_directory_end.resize(no_directory_end.size() - 2);
  Record trailing = rooms_record({{0, 0, 10}});
  trailing.push_back(0);
  // Limits are probed from both sides where it matters: a room at 0 of size 10 may be followed by
  // one at 10, but one at 9 overlaps. An offset of UINT64_MAX - 5 with size 10 ends at 2^64 + 4,
  // which would wrap to 4 in 64 bits, so a plain sum could pass for a small end. "More rooms than
  // bytes" declares two rooms but holds one entry and four bytes of names.
  const RecordCase cases[] = {
      {"no rooms", rooms_record({}), RoomsProblem::kNone},
      {"rooms in two entries", rooms_record({{0, 64, 4096}, {0, 8192, 16}, {3, 0, 1}}), RoomsProblem::kNone},
      {"rooms touching", rooms_record({{1, 0, 10}, {1, 10, 10}}), RoomsProblem::kNone},
      {"a nested carried directory", rooms_record({{0, 0, 10}}, "lib/carried"), RoomsProblem::kNone},
      {"header cut short", short_header, RoomsProblem::kMagic},
      {"another magic", wrong_magic, RoomsProblem::kMagic},
      {"more rooms than bytes", rooms_record({{0, 0, 10}}, "d", "l", 2), RoomsProblem::kTooManyRooms},
      {"count past the limit", rooms_record({}, "d", "l", kMaxRooms + 1), RoomsProblem::kTooManyRooms},
      {"an empty room", rooms_record({{0, 0, 0}}), RoomsProblem::kBadRoom},
      {"a room above the limit", rooms_record({{0, 0, kMaxRoomSize + 1}}), RoomsProblem::kBadRoom},
      {"a room past 2^64", rooms_record({{0, UINT64_MAX - 5, 10}}), RoomsProblem::kBadRoom},
      {"entries out of order", rooms_record({{2, 0, 10}, {1, 0, 10}}), RoomsProblem::kUnsorted},
      {"offsets out of order", rooms_record({{1, 100, 10}, {1, 0, 10}}), RoomsProblem::kUnsorted},
      {"overlapping rooms", rooms_record({{1, 0, 10}, {1, 9, 10}}), RoomsProblem::kUnsorted},
      {"the same room twice", rooms_record({{1, 0, 10}, {1, 0, 10}}), RoomsProblem::kUnsorted},
      {"no NUL after the loader", no_loader_end, RoomsProblem::kBadNames},
      {"no NUL after the directory", no_directory_end, RoomsProblem::kBadNames},
      {"an empty directory", rooms_record({{0, 0, 10}}, ""), RoomsProblem::kBadNames},
      {"an absolute directory", rooms_record({{0, 0, 10}}, "/lib"), RoomsProblem::kBadNames},
      {"a directory leading out", rooms_record({{0, 0, 10}}, "a/../../b"), RoomsProblem::kBadNames},
      {"a directory ending in a slash", rooms_record({{0, 0, 10}}, "lib/"), RoomsProblem::kBadNames},
      {"an empty loader", rooms_record({{0, 0, 10}}, "d", ""), RoomsProblem::kBadNames},
      {"a loader with a slash", rooms_record({{0, 0, 10}}, "d", "a/ld.so"), RoomsProblem::kBadNames},
      {"a loader named ..", rooms_record({{0, 0, 10}}, "d", ".."), RoomsProblem::kBadNames},
      {"bytes after the loader", trailing, RoomsProblem::kTrailingBytes},
  };
  for (const RecordCase& row : cases) {
    SCOPED_TRACE(row.what);
    // Without a third argument the reader insists that the record fills the buffer, which is what
    // makes the row with one extra NUL fail.
    const RoomsRecord read = read_rooms_record(row.record.data(), row.record.size());
    EXPECT_EQ(read.problem, row.problem);
    // The size is compared for sound records only; nothing here fixes its value after a problem.
    if (row.problem == RoomsProblem::kNone) EXPECT_EQ(read.size, row.record.size());
  }
}

TEST(RoomsRecord, FindsItsOwnEndBeforeWhatFollows) {
  Record record = rooms_record({{4, 16, 32}}, "carried", "ld-linux-x86-64.so.2");
  // Taken before the padding is appended, since this is the end the reader has to find by itself.
  const uint64_t size = record.size();
  record.insert(record.end(), {'p', 'a', 'd', 0, 0});
  // Passing false accepts bytes after the loader's NUL, so a record can be read from the front of
  // a larger buffer. The caller then learns from size where the record stops.
  const RoomsRecord read = read_rooms_record(record.data(), record.size(), false);
  ASSERT_EQ(read.problem, RoomsProblem::kNone);
  EXPECT_EQ(read.size, size);
  EXPECT_EQ(read.count, 1u);
  const Room room = read_room(record.data(), 0);
  EXPECT_EQ(room.entry, 4u);
  EXPECT_EQ(room.offset, 16u);
  EXPECT_EQ(room.size, 32u);
}

TEST(RoomsRecord, ComposesTheLoaderPathOnlyWhenItFits) {
  const Record record = rooms_record({{0, 0, 64}}, "carried", "ld.so");
  const RoomsRecord read = read_rooms_record(record.data(), record.size());
  ASSERT_EQ(read.problem, RoomsProblem::kNone);
  const std::string directory = "/tmp/run";
  const std::string expected = "/tmp/run/carried/ld.so";
  // The length leaves out the NUL: 8 for the directory, 1 slash, 7 for "carried", 1 slash and 5
  // for "ld.so" make 22.
  EXPECT_EQ(loader_path_length(read, directory.size()), expected.size());
  char out[64];
  ASSERT_TRUE(compose_loader_path(record.data(), read, directory.data(), directory.size(), out, sizeof out));
  EXPECT_EQ(std::string(out), expected);
  // The NUL needs its byte too.
  EXPECT_FALSE(compose_loader_path(record.data(), read, directory.data(), directory.size(), out, expected.size()));
  // The capacity counts the terminator: 22 bytes are refused and 23 are just enough.
  // path_fits_room keeps the same boundary, so a path as long as its room does not fit.
  EXPECT_TRUE(compose_loader_path(record.data(), read, directory.data(), directory.size(), out, expected.size() + 1));
  EXPECT_TRUE(path_fits_room(expected.size(), expected.size() + 1));
  EXPECT_FALSE(path_fits_room(expected.size(), expected.size()));
}

// Content of 40 bytes, a room at 10..30: whatever the chunks, the same
// bytes come out, the path then NULs inside the room, the content around it.
TEST(RoomsRecord, FillsTheRoomAcrossAnyChunking) {
  const Room room = {0, 10, 20};
  const std::string path = "/a/b/ld";
  std::string expected(40, 'x');
  // The 7 path characters land at 10 to 16, NULs fill 17 to 29, and the x bytes on both sides
  // stay.
  for (uint64_t i = 0; i < room.size; ++i) expected[room.offset + i] = i < path.size() ? path[i] : '\0';
  // Chunk sizes run from one byte to 41, one more than the content, so both the smallest pieces
  // and a single piece holding everything occur. With chunks of 7 the path is cut: its first 4
  // characters fall in the piece at 7 and the other 3 in the piece at 14.
  for (uint64_t chunk = 1; chunk <= 41; ++chunk) {
    SCOPED_TRACE(chunk);
    std::string content(40, 'x');
    for (uint64_t start = 0; start < content.size(); start += chunk) {
      // The last piece may be shorter: chunks of 7 leave 5 bytes at offset 35.
      const uint64_t size = std::min<uint64_t>(chunk, content.size() - start);
      std::string piece = content.substr(start, size);
      // The function edits the piece in place and gets the piece's offset within the whole
      // content, which it needs to tell which part of the room, if any, falls in it.
      fill_room_in_chunk(reinterpret_cast<unsigned char*>(piece.data()), start, size, room, path.data(), path.size());
      content.replace(start, size, piece);
    }
    EXPECT_EQ(content, expected);
  }
}

// A room may end exactly at the end of the content, as 5 + 5 in 10 does, but not one byte later,
// as 1 + 10 does. The room at 11 starts beyond 10 bytes, where subtracting the offset from the
// content size first would wrap around.
TEST(RoomsRecord, RoomLiesInsideContent) {
  struct Case {
    Room room;
    uint64_t content;
    bool inside;
  } cases[] = {
      {{0, 0, 10}, 10, true},  {{0, 1, 10}, 10, false}, {{0, 10, 1}, 10, false},
      {{0, 5, 5}, 10, true},   {{0, 11, 1}, 10, false}, {{0, 0, 1}, 0, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.room.offset);
    EXPECT_EQ(room_inside_content(row.room, row.content), row.inside);
  }
}

}  // namespace
