/*
 * Puts the program loader's path into the rooms that the packed record marks in entries' contents.
 * The record is checked first, then the path is composed once from the directory; during
 * extraction a cursor over the record picks out an entry's rooms before its chunks are filled. The
 * steps share the static state here, so they must run in that order.
 */
#include "launcher/loader_rooms.h"

#include <string.h>

#include "launcher/fail.h"
#include "payload/rooms_record.h"

uint64_t next_loader_room_entry = UINT64_MAX;

static const unsigned char* rooms_record;
static RoomsRecord rooms_read;
static uint64_t smallest_room;
static char loader_path[kMaxRoomSize];
static uint64_t filled_path_length;
// The rooms of the entry being written: [entry_rooms_begin, entry_rooms_end).
static uint64_t entry_rooms_begin;
static uint64_t entry_rooms_end;

// The message a block that does not decode ends with (block_reader.cpp).
[[noreturn]] static void fail_damaged_rooms() { fail("Error, couldn't decode attached data."); }

void xcheck_loader_rooms(const unsigned char* record, uint64_t size) {
  // Cleared first and set only once the record has passed: null tells the later steps there are no
  // rooms. The record is kept by pointer, so its bytes must outlive extraction.
  rooms_record = nullptr;
  rooms_read = RoomsRecord{};
  if (size == 0) return;
  rooms_read = read_rooms_record(record, size);
  if (rooms_read.problem != RoomsProblem::kNone) fail_damaged_rooms();
  rooms_record = record;
  smallest_room = kMaxRoomSize;
  for (uint64_t i = 0; i < rooms_read.count; ++i) {
    const uint64_t size_of_room = read_room(record, i).size;
    if (size_of_room < smallest_room) smallest_room = size_of_room;
  }
}

void xname_loader_directory(const char* directory) {
  if (rooms_record == nullptr) return;
  const uint64_t length = strlen(directory);
  const uint64_t path_length = loader_path_length(rooms_read, length);
  if (!path_fits_room(path_length, smallest_room) ||
      !compose_loader_path(rooms_record, rooms_read, directory, length, loader_path, sizeof loader_path)) {
    // With a smallest room of 64 and 20 bytes below the directory, the message names 43; a room
    // too small even for those gives 0 instead of wrapping.
    const uint64_t below = path_length - length;
    fail_loader_path_too_long(directory, length, smallest_room > below + 1 ? smallest_room - below - 1 : 0);
  }
  filled_path_length = path_length;
}

// FNV-1a over the loader's path: the manifest is trusted as this user's
// own file, so the mark needs to tell places apart, not resist forgery.
uint64_t loader_directory_mark() {
  if (rooms_record == nullptr) return 0;
  uint64_t mark = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < filled_path_length; ++i) {
    mark ^= static_cast<unsigned char>(loader_path[i]);
    mark *= 0x100000001b3ull;
  }
  // 0 stands for no record, so a hash of 0 becomes 1.
  return mark == 0 ? 1 : mark;
}

void start_loader_rooms() {
  entry_rooms_begin = entry_rooms_end = 0;
  next_loader_room_entry = rooms_record != nullptr && rooms_read.count > 0 ? read_room(rooms_record, 0).entry : UINT64_MAX;
}

void xtake_entry_rooms(uint64_t index, const EntryHead& head) {
  // With rooms for entries 3, 3 and 7, entry 3 takes [0, 2) and leaves 7 as next; entry 7 takes
  // [2, 3) and leaves UINT64_MAX.
  entry_rooms_begin = entry_rooms_end;
  while (entry_rooms_end < rooms_read.count && read_room(rooms_record, entry_rooms_end).entry == index) {
    const Room room = read_room(rooms_record, entry_rooms_end);
    if (is_link_entry(head.flags) || !room_inside_content(room, head.content_size)) fail_damaged_rooms();
    ++entry_rooms_end;
  }
  next_loader_room_entry =
      entry_rooms_end < rooms_read.count ? read_room(rooms_record, entry_rooms_end).entry : UINT64_MAX;
}

void fill_loader_rooms(unsigned char* chunk, uint64_t start, size_t size) {
  for (uint64_t i = entry_rooms_begin; i < entry_rooms_end; ++i) {
    fill_room_in_chunk(chunk, start, size, read_room(rooms_record, i), loader_path, filled_path_length);
  }
}

void xcheck_no_loader_rooms_left() {
  // A room for an entry the stream never reached is still next here.
  if (next_loader_room_entry != UINT64_MAX) fail_damaged_rooms();
}
