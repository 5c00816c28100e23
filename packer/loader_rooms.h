// The interpreter rooms record (payload/rooms_record.h) on the packer's
// side: coded from the rooms the caller gives each entry when a block is
// written, read back for list, verify and extract, checked against the
// entries as they stream by, and filled the way a launcher fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packer/block_reader.h"
#include "packer/byte_sink.h"
#include "packer/source_tree.h"
#include "payload/rooms_record.h"

namespace torvel::pack {

// Where the loader lies below the unpacked directory: the carried
// directory (relative) and the loader's name in it. Needed once any entry
// has a room.
struct LoaderPlace {
  std::string carried_directory;
  std::string loader_name;
};

// The record for rooms[i] in entry i (one list per entry, in entry order);
// empty when no entry has any. Throws PackError (internal) for rooms the
// record cannot hold: unsorted, overlapping, too many, too large, or names
// not of their form.
std::vector<std::byte> encode_rooms_record(const std::vector<std::vector<LoaderRoom>>& rooms,
                                           const LoaderPlace& place);

struct DecodedRooms {
  std::vector<Room> rooms;
  LoaderPlace place;
  bool empty() const { return rooms.empty() && place.loader_name.empty(); }
};

// Throws BlockError when `record` is not empty and not a whole, sound record.
DecodedRooms decode_rooms_record(Bytes record);

// "self-contained: no", or "self-contained: carried directory "DIR",
// loader "NAME", written into N rooms in M programs". Throws BlockError for
// a damaged record.
std::string format_rooms_line(Bytes record);

// The carried loader's entry name, "DIR/NAME", or empty without a record.
// Throws BlockError for a damaged record.
std::string carried_loader_entry(Bytes record);

// Walks the rooms alongside the entries, in stream order: each entry's
// rooms must lie inside a regular file's content, and no room may name an
// entry past the last. With a path, content passed through fill() gets the
// path in each room, as a launcher writes it.
class RoomWalker {
 public:
  // `path` empty: check only. Throws BlockError when the path does not fit
  // the smallest room.
  RoomWalker(const DecodedRooms& rooms, std::string path);
  // Before an entry's content: throws BlockError naming the record when a
  // room of it lies outside, or it is a link with a room.
  void begin_entry(const Record& record);
  bool entry_has_rooms() const;
  // Content bytes [start, start + size) of the current entry: each room's
  // bytes noted as they pass, to be a NUL-ended path (checked when the
  // entry ends), then, with a path, filled.
  void pass(std::byte* chunk, std::uint64_t start, std::uint64_t size);
  // After the last entry: throws BlockError when rooms name entries past it.
  void finish(std::uint64_t entries);

 private:
  // The current entry's rooms, once its content has passed: each began
  // with a byte other than NUL and held a NUL.
  void check_rooms_held_paths();

  const DecodedRooms& rooms_;
  std::string path_;
  std::size_t first_ = 0;  // the current entry's first room
  std::size_t end_ = 0;    // one past its last
  std::uint64_t entry_number_ = 0;
  std::vector<unsigned char> seen_;  // per room: kSeenPathByte | kSeenNul
};

// "<directory>/<carried>/<loader>" for an unpacked directory.
std::string loader_path_below(const std::string& directory, const LoaderPlace& place);

}  // namespace torvel::pack
