// The block: its layout checked, the zstd decoder over the frame, and the
// reader that hands out the entry stream through a 131,072-byte window.
// Every read ends the run when the stream cannot be decoded, and the stream
// must end exactly where the frame does.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

#include "payload/block_format.h"

inline constexpr size_t kDecodeWindowSize = 131072;

extern unsigned char* decode_window;
extern ZSTD_DCtx* decoder_context;
extern ZSTD_inBuffer decoder_input;
// Between reads: size is the fill level, pos the read position.
extern ZSTD_outBuffer decoder_output;

// The block the packer linked into this launcher.
inline const unsigned char* linked_block() { return torvel_linked_block.data; }
inline uint64_t linked_block_size() { return torvel_linked_block.size; }
// The modification times record right behind it, if the packer kept one.
inline const unsigned char* linked_times() { return torvel_linked_block.data + torvel_linked_block.size; }
inline uint64_t linked_times_size() { return torvel_linked_block.times_size; }
// The loader rooms record right behind that, if the packer wrote one.
inline const unsigned char* linked_rooms() { return linked_times() + torvel_linked_block.times_size; }
inline uint64_t linked_rooms_size() { return torvel_linked_block.rooms_size; }

// Pages of the block that the decoder has consumed may be let go: only for
// the executable's own read-only mapping, which the kernel reads from the
// file again should a second pass want them. Never for a block in ordinary
// memory (the tests'), whose pages would come back as zeros.
void note_block_pages_come_from_file();

// Page arithmetic over the block's mapping, at the page size the kernel
// reports (any multiple of the smallest).
inline constexpr uintptr_t kSmallestPageSize = 4096;
uintptr_t page_start(uintptr_t address, uintptr_t page_size);
// The start of the first page that lies wholly at or after address.
uintptr_t first_whole_page(uintptr_t address, uintptr_t page_size);

// The launcher's own file holds every byte its loaded segments map, the
// block's last: a file cut short would otherwise end the run in SIGBUS
// when the block's missing pages are touched. Ends the run as for a block
// that does not decode. A file that cannot be examined is not held up.
void xcheck_launcher_file_whole();

// The magic, then the trailer, which must name the frame's end as the
// block's linked size places it. Nothing is written before this passes.
void xcheck_block(const unsigned char* block, uint64_t block_size);
void xallocate_decode_window();
void xcreate_decoder();
// The decoder, fresh, over the frame alone: the trailer is never its input.
void point_decoder_at_frame(const unsigned char* block, uint64_t block_size);
// After the terminator: the frame must end right behind it, complete and,
// when it carries one, with its checksum matched. Decodes what is left of
// the frame; any content there, a frame cut short or a checksum that does
// not match ends the run.
void xcheck_frame_end();
void release_decoder();

// The next n bytes (n >= 1) of the entry stream.
void xstream_read(void* destination, size_t n);
void xstream_read_byte(unsigned char* destination);

// A NUL-terminated field (a name or a link target) into destination, which
// holds kEntryFieldBufferSize bytes; a longer field ends the run.
void xstream_read_string(char* destination);

// The 8-byte size field of a file record.
uint64_t xstream_read_size();
