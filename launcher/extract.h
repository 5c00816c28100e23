// Extraction: every record of the entry stream written below target_dir.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lowlevel/self_path.h"
#include "payload/block_format.h"

// Content goes from the decoder to the file in chunks of this size.
inline constexpr size_t kCopyChunk = 32768;

extern unsigned char copy_buffer[kCopyChunk];
extern char entry_name[kEntryFieldBufferSize];
extern char link_target[kEntryFieldBufferSize];  // of the latest link
extern char target_path[kPathBufferSize];       // target_dir/entry_name
// The first entry's target_path: the program the child runs.
extern char child_program_path[kPathBufferSize];

// Names the program the child runs `main_program` below `directory` (a
// cached copy) instead; false when that does not fit.
[[nodiscard]] bool name_child_program(const char* directory, const char* main_program);

// With a receiver, each file's content is hashed (XXH64) as it is written,
// and the hash handed to it with the file's descriptor before it is
// closed; null: no hashing.
void hash_contents_for(void (*receiver)(int fd, uint64_t hash));

// Reads records until the terminator, the first naming the program the
// child runs, giving each entry its packed time (entry_times.h). False
// when the file system ran out of space or quota for an entry, with the
// failure noted (fail.h) and the entry's file closed; every other failure,
// except those of fstat, fchmod and setting a time, ends the run.
[[nodiscard]] bool xextract_entries();
