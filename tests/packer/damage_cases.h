// The damage verify is held to, shared with extract, which refuses each
// case in verify's very words: entry streams the packer never writes, and
// single bytes changed in a sound block file or launcher.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/entry_stream.h"

namespace torvel_test {

namespace fs = std::filesystem;

// A stream that starts with a sound main program.
EntryStream with_main();

struct StreamCase {
  const char* what;
  EntryStream stream;
  std::string message;  // a part of what verify says of it
};
std::vector<StreamCase> streams_the_packer_never_writes();

// One tree packed by torvel-pack as a block file and as a launcher. Its
// content is random and does not compress, so zstd stores the entry stream
// verbatim: a changed byte of the frame is a changed byte of the stream,
// and the names can be found in the frame. The times record follows the
// block in both.
struct Packed {
  bool checksum = false;
  std::string block;
  std::string times;
  std::string launcher;
  fs::path block_file;
  fs::path launcher_file;

  size_t frame_size() const;
  size_t block_in_launcher() const;
};

// The tree, written to `app`: bin/app, data/b, data/c.
void write_damage_subject(const fs::path& app);
// `app` packed into scratch/block and scratch/launcher, with a checksum in
// the frame or without one (--no-checksum).
Packed pack_damage_subject(const fs::path& app, const fs::path& scratch, bool checksum);

// Each damage, with the status verify ends with: without a checksum,
// changed content (names included) decodes as readily as the original, so
// verify passes it with a warning, and nothing else can tell either.
constexpr int kNoSuchByte = -1;
struct Damage {
  const char* what;
  bool launcher;  // else the block file
  std::function<std::optional<size_t>(const Packed&)> where;  // of the byte changed; nullopt: no such byte
  char mask;                                                  // XORed into it
  int status_with_checksum;
  int status_without;

  int status(bool checksum) const { return checksum ? status_with_checksum : status_without; }
};
std::vector<Damage> damages_to_packed_files();

// The damaged file's bytes; nullopt where the file has no such byte.
std::optional<std::string> damaged_copy(const Packed& packed, const Damage& damage);

}  // namespace torvel_test
