// The loader rooms the packer recorded (payload/rooms_record.h): stretches
// of files' contents into which the run writes the path its programs' loader
// has once unpacked, in place of the bytes the block holds there, as it
// writes each file. Without the record every entry is written as stored,
// at the cost of one comparison an entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/entry_record.h"

// The record's shape, before anything is written: a damaged record ends
// the run as a block that does not decode. Size 0: no rooms.
void xcheck_loader_rooms(const unsigned char* record, uint64_t size);

// The directory the files will be found in once in place (the run
// directory, or a cached copy's final path, never the directory it is
// written in first): the loader's path below it, which must fit every room,
// or the run ends naming both lengths. Nothing to do without rooms.
void xname_loader_directory(const char* directory);

// What a cached copy's manifest keeps of the directory last named: 0
// without rooms, else a 64-bit mark of its path (never 0), so a copy whose
// files name another place is another copy.
uint64_t loader_directory_mark();

// Before the first entry of a pass over the stream.
void start_loader_rooms();

// The entry index of the next room; UINT64_MAX when none is left. Read by
// extraction through entry_has_loader_rooms, written here alone.
extern uint64_t next_loader_room_entry;
inline bool entry_has_loader_rooms(uint64_t index) { return index == next_loader_room_entry; }

// The entry's rooms, checked against it: inside a file's content, never in
// a link. Damage ends the run as a block that does not decode.
void xtake_entry_rooms(uint64_t index, const EntryHead& head);

// Content bytes [start, start + size) of the entry just taken: the parts
// of its rooms in them become the loader's path and NULs.
void fill_loader_rooms(unsigned char* chunk, uint64_t start, size_t size);

// After the terminator: a room naming an entry past the last is damage.
void xcheck_no_loader_rooms_left();
