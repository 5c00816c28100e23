// The block, as both the packer and the launcher see it:
//   "QJZ" | one zstd frame holding the entry stream | trailer: 8-byte number = 3 + frame length
// Entry record: name NUL, flags, then either link target NUL (ENTRY_SYMLINK)
// or the content's length as an 8-byte number and the content. An empty
// name ends the stream. Every number of the format is 8 bytes,
// little-endian: read_u64_le and write_u64_le are its only coding.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr unsigned char kBlockMagic[3] = {'Q', 'J', 'Z'};
inline constexpr size_t kBlockMagicSize = sizeof kBlockMagic;

inline constexpr size_t kU64FieldSize = 8;
inline constexpr size_t kBlockTrailerSize = kU64FieldSize;

// Flag bits of an entry record; the launcher ignores the others.
inline constexpr unsigned char ENTRY_EXECUTABLE = 1;
inline constexpr unsigned char ENTRY_SYMLINK = 2;
inline constexpr unsigned char ENTRY_KNOWN_FLAGS = ENTRY_EXECUTABLE | ENTRY_SYMLINK;

// A name or link target is at most 1023 bytes: a launcher reads each into
// a buffer of kEntryFieldBufferSize bytes, NUL included.
inline constexpr size_t kMaxEntryFieldLength = 1023;
inline constexpr size_t kEntryFieldBufferSize = kMaxEntryFieldLength + 1;

// Launchers leave ZSTD_d_windowLogMax at its default, so no frame may
// declare a window above 2^27 (+1).
inline constexpr int kMaxWindowLog = 27;

constexpr uint64_t read_u64_le(const unsigned char* bytes) {
  uint64_t value = 0;
  for (size_t i = kU64FieldSize; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

constexpr void write_u64_le(uint64_t value, unsigned char* bytes) {
  for (size_t i = 0; i < kU64FieldSize; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The section and symbols through which a packed launcher carries its
// block. The names are older than the word "block" in this code and stay:
// launchers already built are found and listed by them.
#define TORVEL_BLOCK_SECTION ".torvel_payload"
#define TORVEL_BLOCK_DATA_SYMBOL "torvel_attached_data"
#define TORVEL_BLOCK_SIZE_SYMBOL "torvel_attached_data_size"

// Defined only in a packed launcher, by the packer's link step.
extern "C" const unsigned char torvel_attached_data[];
extern "C" const uint64_t torvel_attached_data_size;

// The packing options record, beside the block in a read-only section of
// its own: what the packer was asked for that the launcher acts on.
//   "QJO" | fields | key 0
// A field is its key (1 byte), the value's length (2 bytes, little-endian)
// and the value. A launcher skips keys it does not know, so later options
// add keys without changing the layout; a launcher without the record
// behaves as with every option at its default.
inline constexpr unsigned char kOptionsMagic[3] = {'Q', 'J', 'O'};
inline constexpr size_t kOptionsMagicSize = sizeof kOptionsMagic;
inline constexpr unsigned char kOptionsEnd = 0;
inline constexpr unsigned char kOptionSignals = 1;  // one byte, a SignalPolicy

// What the launcher does with the signals sent to it (see launcher/signals.h).
enum class SignalPolicy : unsigned char { kAuto = 0, kForward = 1, kGrace = 2 };

#define TORVEL_OPTIONS_SECTION ".torvel_options"
#define TORVEL_OPTIONS_DATA_SYMBOL "torvel_pack_options"
#define TORVEL_OPTIONS_SIZE_SYMBOL "torvel_pack_options_size"
