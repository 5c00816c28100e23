/*
 * Turns the loader rooms of a block's entries into one record and back, and checks or fills those
 * rooms while entry content streams past. Encoding and decoding both judge a record through
 * read_rooms_record, so a record that is written has met the reader's rules. A RoomWalker moves
 * one cursor over the sorted rooms: begin_entry for each record in order, pass for its content
 * chunks, then finish. Each begin_entry also settles the entry before it, so finish is needed to
 * settle the last one.
 */
#include "packer/loader_rooms.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "packer/escape.h"
#include "packer/pack_error.h"

namespace torvel::pack {

namespace {

// Bits gathered in seen_ across chunks. A room is accepted only with both, 1 | 2 = 3; one that
// starts with NUL gets 2 alone and is refused.
constexpr unsigned char kSeenPathByte = 1;
constexpr unsigned char kSeenNul = 2;

// Each text is a verb phrase, since callers put the subject in front of it.
const char* problem_text(RoomsProblem problem) {
  switch (problem) {
    case RoomsProblem::kNone: return "sound";
    case RoomsProblem::kMagic: return "does not begin as one";
    case RoomsProblem::kTooManyRooms: return "holds more rooms than it may or has bytes for";
    case RoomsProblem::kBadRoom: return "holds a room of no size, of more than 4096 bytes, or past the end of any file";
    case RoomsProblem::kUnsorted: return "holds rooms out of order or overlapping";
    case RoomsProblem::kBadNames: return "names its carried directory or loader wrongly";
    case RoomsProblem::kTrailingBytes: return "has bytes after the loader's name";
  }
  // No default case above: a value outside the enumerators ends here.
  return "is damaged";
}

const unsigned char* as_unsigned(Bytes bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

}  // namespace

std::vector<std::byte> encode_rooms_record(const std::vector<std::vector<LoaderRoom>>& rooms,
                                           const LoaderPlace& place) {
  std::uint64_t count = 0;
  for (const auto& entry : rooms) count += entry.size();
  // Without rooms the place is dropped too, so no record is written at all.
  if (count == 0) return {};
  if (count > kMaxRooms) {
    throw PackError(Failure::internal, fmt::format("{} loader rooms, more than a block may hold ({})", count, kMaxRooms));
  }
  std::vector<unsigned char> record(kRoomsMagic, kRoomsMagic + kRoomsMagicSize);
  record.resize(kRoomsHeaderSize + count * kRoomEntrySize);
  write_u64_le(count, record.data() + kRoomsMagicSize);
  std::uint64_t at = kRoomsHeaderSize;
  // A room carries the zero-based index of its list: lists of 1, 0 and 2 rooms give the entries 0,
  // 2 and 2.
  for (std::uint64_t entry = 0; entry < rooms.size(); ++entry) {
    for (const LoaderRoom& room : rooms[entry]) {
      write_room({entry, room.offset, room.size}, record.data() + at);
      at += kRoomEntrySize;
    }
  }
  record.insert(record.end(), place.carried_directory.begin(), place.carried_directory.end());
  record.push_back(0);
  record.insert(record.end(), place.loader_name.begin(), place.loader_name.end());
  record.push_back(0);
  // Order, overlap, sizes and names are not checked while writing; reading the finished bytes back
  // finds such mistakes before they reach a block.
  const RoomsRecord read = read_rooms_record(record.data(), record.size());
  if (read.problem != RoomsProblem::kNone) {
    throw PackError(Failure::internal, std::string("the loader rooms given ") + problem_text(read.problem));
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(record.data());
  return {bytes, bytes + record.size()};
}

DecodedRooms decode_rooms_record(Bytes record) {
  DecodedRooms decoded;
  if (record.empty()) return decoded;
  const RoomsRecord read = read_rooms_record(as_unsigned(record), record.size());
  if (read.problem != RoomsProblem::kNone) {
    throw BlockError(std::string("the loader rooms record ") + problem_text(read.problem));
  }
  for (std::uint64_t i = 0; i < read.count; ++i) decoded.rooms.push_back(read_room(as_unsigned(record), i));
  const auto* chars = reinterpret_cast<const char*>(record.data());
  decoded.place.carried_directory.assign(chars + read.directory_offset, read.directory_length);
  decoded.place.loader_name.assign(chars + read.loader_offset, read.loader_length);
  return decoded;
}

std::string format_rooms_line(Bytes record) {
  const DecodedRooms decoded = decode_rooms_record(record);
  if (decoded.empty()) return "self-contained: no";
  // Rooms are sorted by entry but may repeat one, so the set counts programs: entries 0, 2 and 2
  // print as 3 rooms in 2 programs.
  std::set<std::uint64_t> programs;
  for (const Room& room : decoded.rooms) programs.insert(room.entry);
  return fmt::format("self-contained: carried directory \"{}\", loader \"{}\", written into {} room{} in {} program{}",
                     escape_bytes(decoded.place.carried_directory), escape_bytes(decoded.place.loader_name),
                     decoded.rooms.size(), decoded.rooms.size() == 1 ? "" : "s", programs.size(),
                     programs.size() == 1 ? "" : "s");
}

std::string carried_loader_entry(Bytes record) {
  const DecodedRooms decoded = decode_rooms_record(record);
  // Without this an absent record would give "/" instead of an empty name.
  if (decoded.place.loader_name.empty()) return {};
  return decoded.place.carried_directory + "/" + decoded.place.loader_name;
}

std::string loader_path_below(const std::string& directory, const LoaderPlace& place) {
  return directory + "/" + place.carried_directory + "/" + place.loader_name;
}

// Keeps a reference to `rooms`, which must outlive the walker and keep its size, as seen_ has one
// slot per room.
RoomWalker::RoomWalker(const DecodedRooms& rooms, std::string path)
    : rooms_(rooms), path_(std::move(path)), seen_(rooms.rooms.size()) {
  if (path_.empty()) return;
  for (const Room& room : rooms_.rooms) {
    if (!path_fits_room(path_.size(), room.size)) {
      // The message leaves out the byte for the closing NUL: a room of 256 bytes is said to hold
      // 255.
      throw PackError(Failure::usage,
                      fmt::format("the directory's path makes the program loader's path {} bytes long ({}), and its "
                                  "room holds {}",
                                  path_.size(), quote_name(path_), room.size - 1));
    }
  }
}

void RoomWalker::begin_entry(const Record& record) {
  // Must run before first_, end_ and entry_number_ move on, as they still describe the previous
  // entry.
  check_rooms_held_paths();
  entry_number_ = record.number;
  // Record numbers start at 1, room entries at 0.
  const std::uint64_t index = record.number - 1;
  first_ = end_;
  while (end_ < rooms_.rooms.size() && rooms_.rooms[end_].entry == index) ++end_;
  for (std::size_t i = first_; i < end_; ++i) {
    const Room& room = rooms_.rooms[i];
    if (record.is_link() || !room_inside_content(room, record.size)) {
      throw BlockError(fmt::format("record {} ({}): the loader room at byte {} ({} bytes) lies outside its {}",
                                   record.number, quote_name(record.name), room.offset, room.size,
                                   record.is_link() ? "entry, a link" : "content"));
    }
  }
}

bool RoomWalker::entry_has_rooms() const { return end_ > first_; }

void RoomWalker::pass(std::byte* chunk, std::uint64_t start, std::uint64_t size) {
  auto* bytes = reinterpret_cast<unsigned char*>(chunk);
  for (std::size_t i = first_; i < end_; ++i) {
    const Room& room = rooms_.rooms[i];
    // The part of the room inside this chunk. A room at 4090 of 20 bytes meets a chunk starting at
    // 4096 in bytes 4096 to 4109; without overlap, begin is not below end and the loop does
    // nothing.
    const std::uint64_t begin = std::max(room.offset, start);
    const std::uint64_t end = std::min(room.offset + room.size, start + size);
    for (std::uint64_t at = begin; at < end; ++at) {
      const unsigned char byte = bytes[at - start];
      if (at == room.offset && byte != 0) seen_[i] |= kSeenPathByte;
      if (byte == 0) seen_[i] |= kSeenNul;
    }
    // Filling comes after the look at the bytes; otherwise the check would see the new path
    // instead of the packed content.
    if (!path_.empty()) fill_room_in_chunk(bytes, start, size, room, path_.data(), path_.size());
  }
}

// A room whose bytes never went through pass fails here too, so an entry with rooms must have its
// content passed before the next begin_entry or finish.
void RoomWalker::check_rooms_held_paths() {
  for (std::size_t i = first_; i < end_; ++i) {
    if (seen_[i] != (kSeenPathByte | kSeenNul)) {
      throw BlockError(fmt::format("record {}: the loader room at byte {} ({} bytes) does not hold a path ended by NUL",
                                   entry_number_, rooms_.rooms[i].offset, rooms_.rooms[i].size));
    }
  }
}

void RoomWalker::finish(std::uint64_t entries) {
  check_rooms_held_paths();
  // Leaves no current entry, so entry_has_rooms is false from here on.
  first_ = end_;
  // The cursor stops at the first room whose entry never came: a room of entry 5 in a block of 5
  // entries is reported as naming entry 6.
  if (end_ < rooms_.rooms.size()) {
    throw BlockError(fmt::format("the loader rooms record names entry {}, but the block holds {} entries",
                                 rooms_.rooms[end_].entry + 1, entries));
  }
}

}  // namespace torvel::pack
