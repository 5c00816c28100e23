/*
 * Checks a block in one pass: each record goes through a CheckedBlockReader, and the content of
 * entries with loader rooms also goes to a RoomWalker. Separate functions hold the options and
 * times records, carried beside the block, against its digest and entry count.
 */
#include "packer/verify.h"

#include "packer/block_digest.h"
#include "packer/entry_times.h"
#include "packer/loader_rooms.h"
#include "packer/pack_error.h"
#include "packer/pack_options.h"

namespace torvel::pack {

VerifySummary verify_block(Bytes block, Bytes rooms) {
  const DecodedRooms decoded = decode_rooms_record(rooms);
  RoomWalker walker(decoded, {});
  CheckedBlockReader reader(block);
  while (auto record = reader.next_record()) {
    walker.begin_entry(*record);
    if (!walker.entry_has_rooms()) {
      reader.skip_content();
      continue;
    }
    std::vector<std::byte> chunk;
    std::uint64_t at = 0;
    // `at` is the offset within this entry's content: chunks of 100 and 50 bytes are passed at 0
    // and 100.
    reader.read_content([&](Bytes bytes) {
      chunk.assign(bytes.begin(), bytes.end());
      walker.pass(chunk.data(), at, chunk.size());
      at += chunk.size();
    });
  }
  const VerifySummary summary = reader.finish();
  // Comes after the reader's finish, which supplies the entry count that rooms naming a later
  // entry are caught by.
  walker.finish(summary.entries);
  return summary;
}

void check_options_record(const LocatedBlock& located) {
  if (!located.options_record) return;
  const LauncherOptions options = decode_options_record(*located.options_record);
  // The digest covers the block, its times and its rooms, so a change to one of them no longer
  // fits the recorded name.
  if (!options.cache_copy.empty() && !options.cache_copy.ends_with("-" + block_digest(located.block, located.times, located.rooms))) {
    throw BlockError("its cached copies are named " + options.cache_copy + ", after a digest the block does not have");
  }
}

std::string no_checksum_warning(const std::filesystem::path& file) {
  return "torvel-pack: warning: " + quote_name(file.native()) +
         ": the frame has no checksum, so the content itself cannot be checked";
}

void verify_times(Bytes times, std::uint64_t entries) {
  // No record at all is valid, whatever the number of entries.
  if (times.empty()) return;
  const std::size_t count = decode_times_record(times).size();
  if (count != entries) {
    throw BlockError("the modification times record holds " + std::to_string(count) + " times for " +
                     std::to_string(entries) + " entries");
  }
}

}  // namespace torvel::pack
