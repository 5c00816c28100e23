// The attached data: magic test, the zstd decoder over the frame, and the
// reader that hands out the entry stream through a 131,072-byte window.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

inline constexpr size_t kDecodeWindowSize = 131072;

extern unsigned char* decode_window;
extern ZSTD_DCtx* decoder_context;
extern ZSTD_inBuffer decoder_input;
// Between reads: size is the fill level, pos the read position.
extern ZSTD_outBuffer decoder_output;

void check_attached_magic(const unsigned char* block);
void allocate_decode_window();
void create_decoder();
void point_decoder_at_frame(const unsigned char* block, uint64_t block_size);
void release_decoder();

// The next n bytes (n >= 1) of the entry stream; ends the run when the
// stream cannot be decoded.
void stream_read(void* destination, size_t n);
void stream_read_byte(unsigned char* destination);

// A NUL-terminated field (a name or a link target) into destination, which
// holds kEntryNameSize bytes; a longer field ends the run.
void stream_read_string(char* destination);

// The u64 little-endian size field of a file record.
uint64_t stream_read_size();
