// Unpacking: the run directory made, every entry of the block written into
// it, and the frame checked to its end before anything may run from it.
// When the file system has no room, the partial tree goes, the leftovers of
// ended runs are swept, and if that freed anything the block is unpacked
// once more from the frame's start.
#pragma once

#include <stdint.h>

// Returns only with the whole tree written and the frame sound; otherwise
// the run ends with a message, leaving nothing behind.
void xunpack_block(const unsigned char* block, uint64_t block_size);

// The same, with make_room to free space (returning how much it removed)
// and false instead of the end of the run when even then there is no room,
// the partial tree gone: a cached copy can still be unpacked elsewhere.
[[nodiscard]] bool xtry_unpack_block(const unsigned char* block, uint64_t block_size, int (*make_room)());
