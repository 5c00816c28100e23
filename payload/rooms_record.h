// The interpreter rooms record, behind the times record wherever the block
// is carried (its section in a launcher, the end of a block file):
//   "QJR" | count: 8-byte number
//         | count times (entry index, offset in the entry's content, room size): 8-byte numbers
//         | carried directory NUL | loader name NUL
// Each room is a stretch of a regular file's content into which whoever
// unpacks the block writes "<unpacked directory>/<carried directory>/<loader
// name>" and NULs to the room's end, in place of the bytes the block holds
// there: the path the program's loader is found at once unpacked. The
// carried directory is relative to the unpacked directory; the loader's name
// is one name within it. Rooms are sorted by entry, then offset, never
// overlap, and are kMaxRoomSize bytes at most. Without the record (length 0)
// every entry is written as the block holds it.
//
// One reader for every side: constexpr and allocation-free, so the
// launcher, list, verify and extract judge a record alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/block_format.h"

inline constexpr unsigned char kRoomsMagic[3] = {'Q', 'J', 'R'};
inline constexpr size_t kRoomsMagicSize = sizeof kRoomsMagic;
inline constexpr size_t kRoomsHeaderSize = kRoomsMagicSize + kU64FieldSize;
inline constexpr size_t kRoomEntrySize = 3 * kU64FieldSize;
// The room a rewritten program keeps for its interpreter's path: a path
// fills it with at least one NUL behind, so it is at most this minus one.
inline constexpr uint64_t kMaxRoomSize = 4096;
inline constexpr uint64_t kMaxRooms = 65536;

struct Room {
  uint64_t entry;
  uint64_t offset;  // within the entry's content
  uint64_t size;
};

enum class RoomsProblem : unsigned char {
  kNone,
  kMagic,          // not "QJR", or shorter than its header
  kTooManyRooms,   // more than kMaxRooms, or more than the record holds
  kBadRoom,        // a room of size 0, above kMaxRoomSize, or past 2^64
  kUnsorted,       // not sorted by (entry, offset), or overlapping
  kBadNames,       // names not two NUL-ended ones, or not of their form
  kTrailingBytes,  // bytes after the loader's name
};

// The record's parts, once read sound.
struct RoomsRecord {
  uint64_t count = 0;
  uint64_t directory_offset = 0;  // of the carried directory's name
  uint64_t directory_length = 0;
  uint64_t loader_offset = 0;
  uint64_t loader_length = 0;
  uint64_t size = 0;  // the record's whole length
  RoomsProblem problem = RoomsProblem::kNone;
};

constexpr Room read_room(const unsigned char* record, uint64_t index) {
  const unsigned char* at = record + kRoomsHeaderSize + index * kRoomEntrySize;
  return {read_u64_le(at), read_u64_le(at + kU64FieldSize), read_u64_le(at + 2 * kU64FieldSize)};
}

constexpr void write_room(const Room& room, unsigned char* at) {
  write_u64_le(room.entry, at);
  write_u64_le(room.offset, at + kU64FieldSize);
  write_u64_le(room.size, at + 2 * kU64FieldSize);
}

// Whether `next` may follow `previous`: a later entry, or a later, separate
// stretch of the same one.
constexpr bool room_follows(const Room& previous, const Room& next) {
  return next.entry > previous.entry ||
         (next.entry == previous.entry && next.offset >= previous.offset + previous.size);
}

// The carried directory: a relative path of names, none "." or "..", no
// empty one; the loader: one such name.
constexpr bool is_sound_relative_name(const unsigned char* name, uint64_t length, bool one) {
  if (length == 0 || length > kMaxEntryFieldLength) return false;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '/') continue;
    const uint64_t part = i - start;
    if (part == 0) return false;
    if (part == 1 && name[start] == '.') return false;
    if (part == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    if (one && i < length) return false;
    start = i + 1;
  }
  return true;
}

// The length of a NUL-ended string at record[at, available), NUL not
// counted; available - at when there is no NUL.
constexpr uint64_t ended_length(const unsigned char* record, uint64_t at, uint64_t available) {
  uint64_t length = 0;
  while (at + length < available && record[at + length] != 0) ++length;
  return length;
}

// Reads the record's header, rooms and names from the first `available`
// bytes; size says where it ends. With `whole`, the record must end exactly
// there (kTrailingBytes otherwise).
constexpr RoomsRecord read_rooms_record(const unsigned char* record, uint64_t available, bool whole = true) {
  RoomsRecord read;
  read.problem = RoomsProblem::kMagic;
  if (available < kRoomsHeaderSize) return read;
  for (size_t i = 0; i < kRoomsMagicSize; ++i) {
    if (record[i] != kRoomsMagic[i]) return read;
  }
  read.count = read_u64_le(record + kRoomsMagicSize);
  if (read.count > kMaxRooms || read.count > (available - kRoomsHeaderSize) / kRoomEntrySize) {
    read.problem = RoomsProblem::kTooManyRooms;
    return read;
  }
  for (uint64_t i = 0; i < read.count; ++i) {
    const Room room = read_room(record, i);
    if (room.size == 0 || room.size > kMaxRoomSize || room.offset > UINT64_MAX - room.size) {
      read.problem = RoomsProblem::kBadRoom;
      return read;
    }
    if (i > 0 && !room_follows(read_room(record, i - 1), room)) {
      read.problem = RoomsProblem::kUnsorted;
      return read;
    }
  }
  read.problem = RoomsProblem::kBadNames;
  read.directory_offset = kRoomsHeaderSize + read.count * kRoomEntrySize;
  read.directory_length = ended_length(record, read.directory_offset, available);
  if (read.directory_offset + read.directory_length == available) return read;
  read.loader_offset = read.directory_offset + read.directory_length + 1;
  read.loader_length = ended_length(record, read.loader_offset, available);
  if (read.loader_offset + read.loader_length == available) return read;
  if (!is_sound_relative_name(record + read.directory_offset, read.directory_length, false) ||
      !is_sound_relative_name(record + read.loader_offset, read.loader_length, true)) {
    return read;
  }
  read.size = read.loader_offset + read.loader_length + 1;
  read.problem = whole && read.size != available ? RoomsProblem::kTrailingBytes : RoomsProblem::kNone;
  return read;
}

// The loader's path once unpacked below `directory_length` bytes of
// directory: "<directory>/<carried>/<loader>", its length.
constexpr uint64_t loader_path_length(const RoomsRecord& read, uint64_t directory_length) {
  return directory_length + 1 + read.directory_length + 1 + read.loader_length;
}

// Whether a path of `length` bytes fits a room of `room_size`, with at
// least one NUL behind it.
constexpr bool path_fits_room(uint64_t length, uint64_t room_size) { return length < room_size; }

// Writes "<directory>/<carried>/<loader>" and a NUL into `out`, which holds
// `capacity` bytes; false, with nothing promised of `out`, when it does not
// fit with its NUL.
constexpr bool compose_loader_path(const unsigned char* record, const RoomsRecord& read, const char* directory,
                                   uint64_t directory_length, char* out, uint64_t capacity) {
  const uint64_t length = loader_path_length(read, directory_length);
  if (length >= capacity) return false;
  uint64_t at = 0;
  for (uint64_t i = 0; i < directory_length; ++i) out[at++] = directory[i];
  out[at++] = '/';
  for (uint64_t i = 0; i < read.directory_length; ++i) out[at++] = static_cast<char>(record[read.directory_offset + i]);
  out[at++] = '/';
  for (uint64_t i = 0; i < read.loader_length; ++i) out[at++] = static_cast<char>(record[read.loader_offset + i]);
  out[at] = '\0';
  return true;
}

// The room's part of a stretch of content: `chunk` holds the content's
// bytes [chunk_start, chunk_start + chunk_size); where the room lies in it,
// its bytes become the path's (path_length bytes, which fit the room) and
// NULs up to the room's end. The same bytes whatever the chunks' sizes.
constexpr void fill_room_in_chunk(unsigned char* chunk, uint64_t chunk_start, uint64_t chunk_size, const Room& room,
                                  const char* path, uint64_t path_length) {
  const uint64_t begin = room.offset > chunk_start ? room.offset : chunk_start;
  const uint64_t room_end = room.offset + room.size;
  const uint64_t chunk_end = chunk_start + chunk_size;
  const uint64_t end = room_end < chunk_end ? room_end : chunk_end;
  for (uint64_t at = begin; at < end; ++at) {
    const uint64_t in_room = at - room.offset;
    chunk[at - chunk_start] = in_room < path_length ? static_cast<unsigned char>(path[in_room]) : 0;
  }
}

// Whether the room lies within content of `content_size` bytes.
constexpr bool room_inside_content(const Room& room, uint64_t content_size) {
  return room.offset <= content_size && content_size - room.offset >= room.size;
}
