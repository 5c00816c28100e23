#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the decoder's memory from us
#include "launcher/block_reader.h"

#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/fail.h"

unsigned char* decode_window;
ZSTD_DCtx* decoder_context;
ZSTD_inBuffer decoder_input;
ZSTD_outBuffer decoder_output;
static bool block_pages_come_from_file;

static const char kDecodeFailure[] = "Error, couldn't decode attached data.";
static const char kAllocationFailure[] = "Error, couldn't allocate memory.";
static_assert(kMaxEntryFieldLength == 1023, "the message below names the limit");
static const char kFieldTooLong[] = "Error, entry name or link target longer than 1023 bytes.";

// Set once the decoder has completed the frame: no further byte can come.
static bool frame_ended;

void note_block_pages_come_from_file() { block_pages_come_from_file = true; }

void xcheck_launcher_file_whole() {
  const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  const size_t count = getauxval(AT_PHNUM);
  uint64_t mapped_end = 0;
  for (size_t i = 0; headers != nullptr && i < count; ++i) {
    if (headers[i].p_type != PT_LOAD) continue;
    const uint64_t end = headers[i].p_offset + headers[i].p_filesz;
    if (end > mapped_end) mapped_end = end;
  }
  struct stat status;
  if (stat("/proc/self/exe", &status) == 0 && static_cast<uint64_t>(status.st_size) < mapped_end) {
    fail(kDecodeFailure);
  }
}

void xcheck_block(const unsigned char* block, uint64_t block_size) {
  if (!has_block_magic(block, block_size)) fail("Error, couldn't find attached data header.");
  if (!has_sound_trailer(block, block_size)) fail(kDecodeFailure);
}

void xallocate_decode_window() {
  decode_window = static_cast<unsigned char*>(malloc(kDecodeWindowSize));
  if (decode_window == nullptr) fail(kAllocationFailure);
  decoder_output = {decode_window, 0, 0};
}

namespace {

// The decoder keeps the frame's whole window as history and writes it once
// through. In 4 KiB pages that is a page fault per 4 KiB of content up to
// the window's size, and page faults are what decoding a large window costs
// most; in 2 MiB pages it is one fault per 2 MiB. Only whole huge pages the
// buffer fills are asked for, so resident memory stays what the buffer uses.
constexpr size_t kHugePageSize = size_t{2} << 20;

// Ahead of every block handed to the decoder: how to give it back.
// Its size keeps what follows it as aligned as malloc's own blocks.
struct alignas(16) DecoderBlockHeader {
  void* mapping;  // nullptr when the block came from malloc
  size_t mapping_length;
};

uintptr_t round_up(uintptr_t value, uintptr_t unit) { return (value + unit - 1) / unit * unit; }

void* map_in_huge_pages(size_t size) {
  size_t used = sizeof(DecoderBlockHeader) + size;
  size_t length = used + kHugePageSize;  // room to start on a huge-page boundary
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  char* start = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(mapping), kHugePageSize));
  (void)madvise(start, used / kHugePageSize * kHugePageSize, MADV_HUGEPAGE);  // advice only
  auto* header = reinterpret_cast<DecoderBlockHeader*>(start);
  *header = {mapping, length};
  return header + 1;
}

void* allocate_for_decoder(void*, size_t size) {
  if (size >= kHugePageSize) return map_in_huge_pages(size);
  auto* header = static_cast<DecoderBlockHeader*>(malloc(sizeof(DecoderBlockHeader) + size));
  if (header == nullptr) return nullptr;
  *header = {nullptr, 0};
  return header + 1;
}

void free_for_decoder(void*, void* address) {
  if (address == nullptr) return;
  auto* header = static_cast<DecoderBlockHeader*>(address) - 1;
  if (header->mapping != nullptr) {
    munmap(header->mapping, header->mapping_length);
  } else {
    free(header);
  }
}

}  // namespace

// The kernel's page size: 4 KiB on x86-64; 4, 16 or 64 KiB on aarch64,
// chosen when its kernel was built. Asked once, when the decoder is made.
static uintptr_t memory_page_size = kSmallestPageSize;

uintptr_t page_start(uintptr_t address, uintptr_t page_size) { return address / page_size * page_size; }

uintptr_t first_whole_page(uintptr_t address, uintptr_t page_size) {
  return page_start(address + page_size - 1, page_size);
}

static void note_memory_page_size() {
  const unsigned long reported = getauxval(AT_PAGESZ);
  if (reported >= kSmallestPageSize) memory_page_size = reported;
}

void xcreate_decoder() {
  note_memory_page_size();
  // Default parameters: only where the decoder's memory comes from differs.
  decoder_context = ZSTD_createDCtx_advanced({allocate_for_decoder, free_for_decoder, nullptr});
  if (decoder_context == nullptr) fail(kAllocationFailure);
}

// The block is read once, front to back, from the executable's mapping.
// It is paged in a stretch at a time ahead of the decoder: one call costs
// less than a page fault per 64 KiB, and a block within that much needs a
// fault or two and no call at all. What the decoder has consumed is let go
// a stretch at a time, so a block of any size holds at most about two
// stretches of memory; the pages stay in the page cache.
static constexpr uintptr_t kPageInStretch = uintptr_t{32} << 20;
static constexpr uintptr_t kFaultAroundBytes = 64 * 1024;
static uintptr_t paged_in_until;  // addresses in the block's mapping
static uintptr_t released_until;

// Maps a stretch in ahead of the decoder. Kernels before 5.14 know no
// MADV_POPULATE_READ: there the stretch is read ahead into the page cache
// and mapped as the decoder touches it, a fault every 64 KiB.
static void page_in(void* from, size_t length) {
  static bool populate_unknown = false;
  if (!populate_unknown && madvise(from, length, MADV_POPULATE_READ) == 0) return;
  if (errno == EINVAL) populate_unknown = true;
  if (populate_unknown) (void)madvise(from, length, MADV_WILLNEED);  // advice only
}

static void page_in_ahead_and_let_go_behind() {
  uintptr_t at = reinterpret_cast<uintptr_t>(decoder_input.src) + decoder_input.pos;
  uintptr_t end = reinterpret_cast<uintptr_t>(decoder_input.src) + decoder_input.size;
  if (paged_in_until < end && at + kPageInStretch / 2 >= paged_in_until) {
    uintptr_t from = page_start(paged_in_until, memory_page_size);
    uintptr_t to = end - paged_in_until > kPageInStretch ? paged_in_until + kPageInStretch : end;
    page_in(reinterpret_cast<void*>(from), to - from);
    paged_in_until = to;
  }
  if (block_pages_come_from_file && at >= released_until && at - released_until >= kPageInStretch) {
    uintptr_t to = page_start(at, memory_page_size);
    (void)madvise(reinterpret_cast<void*>(released_until), to - released_until, MADV_DONTNEED);  // advice only
    released_until = to;
  }
}

void point_decoder_at_frame(const unsigned char* block, uint64_t block_size) {
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  paged_in_until = block_size <= kFaultAroundBytes ? start + block_size : start;
  released_until = first_whole_page(start, memory_page_size);  // whole pages of the block only
  // Keeps the decoder's buffers, drops whatever it held of an earlier pass.
  (void)ZSTD_DCtx_reset(decoder_context, ZSTD_reset_session_only);
  decoder_input = {block + kBlockMagicSize, static_cast<size_t>(block_size - kBlockMagicSize - kBlockTrailerSize), 0};
  decoder_output = {decode_window, 0, 0};
  frame_ended = false;
}

void release_decoder() {
  ZSTD_freeDCtx(decoder_context);
  decoder_context = nullptr;
  free(decode_window);
  decode_window = nullptr;
}

// One decoder call into the emptied window; its result, once checked. The
// frame is the decoder's whole input, so a frame completed before the
// input is used up leaves bytes that are no part of it.
static size_t xdecode_into_window() {
  decoder_output.size = kDecodeWindowSize;
  decoder_output.pos = 0;
  page_in_ahead_and_let_go_behind();
  size_t result = ZSTD_decompressStream(decoder_context, &decoder_output, &decoder_input);
  if (ZSTD_isError(result)) fail(kDecodeFailure);
  if (result == 0) {
    frame_ended = true;
    if (decoder_input.pos != decoder_input.size) fail(kDecodeFailure);
  }
  return result;
}

// Decodes the next piece into the emptied window; returns the bytes now
// available. window_filled says whether this read's latest call filled it.
static size_t xrefill_window(bool& window_filled) {
  for (;;) {
    // The frame is complete, or all input is consumed and the decoder
    // holds nothing back: the stream ended before the reader was done.
    if (frame_ended) fail(kDecodeFailure);
    if (decoder_input.pos == decoder_input.size && !window_filled) fail(kDecodeFailure);
    (void)xdecode_into_window();
    window_filled = decoder_output.pos == kDecodeWindowSize;
    decoder_output.size = decoder_output.pos;
    decoder_output.pos = 0;
    if (decoder_output.size > 0) return decoder_output.size;
  }
}

// The decoder may have completed the frame already while filling the
// window; otherwise it is driven to the end, where it checks the checksum.
// A call that completes nothing with all input consumed means the frame
// wants bytes the block does not have.
void xcheck_frame_end() {
  if (decoder_output.pos != decoder_output.size) fail(kDecodeFailure);
  while (!frame_ended) {
    size_t result = xdecode_into_window();
    if (decoder_output.pos != 0) fail(kDecodeFailure);
    if (result != 0 && decoder_input.pos == decoder_input.size) fail(kDecodeFailure);
  }
  decoder_output = {decode_window, 0, 0};
}

void xstream_read(void* destination, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(destination);
  bool window_filled = false;
  for (;;) {
    size_t available = decoder_output.size - decoder_output.pos;
    if (available == 0) available = xrefill_window(window_filled);
    size_t k = available < n ? available : n;
    memcpy(out, decode_window + decoder_output.pos, k);
    decoder_output.pos += k;
    out += k;
    n -= k;
    if (n == 0) return;
  }
}

void xstream_read_byte(unsigned char* destination) {
  if (decoder_output.pos < decoder_output.size) {
    *destination = decode_window[decoder_output.pos++];
    return;
  }
  xstream_read(destination, 1);
}

// Takes the field straight out of the window where it lies there whole;
// the same bytes come out in the same order as one byte at a time.
void xstream_read_string(char* destination) {
  size_t stored = 0;
  for (;;) {
    size_t available = decoder_output.size - decoder_output.pos;
    const unsigned char* from = decode_window + decoder_output.pos;
    const void* nul = available > 0 ? memchr(from, '\0', available) : nullptr;
    size_t take = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - from) + 1
                                 : available;
    if (stored + take > kEntryFieldBufferSize) fail(kFieldTooLong);
    memcpy(destination + stored, from, take);
    decoder_output.pos += take;
    stored += take;
    if (nul != nullptr) return;
    unsigned char byte;
    xstream_read_byte(&byte);  // refills the window
    if (stored + 1 > kEntryFieldBufferSize) fail(kFieldTooLong);
    destination[stored++] = static_cast<char>(byte);
    if (byte == '\0') return;
  }
}

uint64_t xstream_read_size() {
  unsigned char bytes[kU64FieldSize];
  xstream_read(bytes, sizeof bytes);
  return read_u64_le(bytes);
}
