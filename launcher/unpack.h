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
