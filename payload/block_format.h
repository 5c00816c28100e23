// The attached data block, as both the packer and the launcher see it:
//   "QJZ" | one zstd frame holding the entry stream | u64 LE trailer = 3 + frame length
// Entry record: name NUL, flags, then either link target NUL (ENTRY_SYMLINK)
// or u64 LE size and the content. An empty name ends the stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr unsigned char kBlockMagic[3] = {'Q', 'J', 'Z'};
inline constexpr size_t kBlockMagicSize = 3;
inline constexpr size_t kBlockTrailerSize = 8;

inline constexpr unsigned char ENTRY_EXECUTABLE = 1;
inline constexpr unsigned char ENTRY_SYMLINK = 2;

// Names and link targets are read into a 1024-byte buffer, NUL included.
inline constexpr size_t kMaxEntryFieldLength = 1023;

// The launcher leaves ZSTD_d_windowLogMax at its default, so no frame may
// declare a window above 2^27 (+1).
inline constexpr int kMaxWindowLog = 27;

// Symbols and section through which a packed launcher carries its block.
#define TORVEL_PAYLOAD_SECTION ".torvel_payload"
#define TORVEL_PAYLOAD_DATA_SYMBOL "torvel_attached_data"
#define TORVEL_PAYLOAD_SIZE_SYMBOL "torvel_attached_data_size"
