// The sections and symbols through which a launcher carries its block and
// its packing options record: plain preprocessor definitions, read by C++
// and by the assembler text of the launcher's empty block alike.
#pragma once

// The section and symbols through which a packed launcher carries its
// block. The names are older than the word "block" in this code and stay:
// launchers already built are found and listed by them.
#define TORVEL_BLOCK_SECTION ".torvel_payload"
#define TORVEL_BLOCK_DATA_SYMBOL "torvel_attached_data"
#define TORVEL_BLOCK_SIZE_SYMBOL "torvel_attached_data_size"

// The block's section is the last part of the launcher's memory image, in
// a read-only segment of its own, so that nothing the code reaches with a
// 32-bit offset lies beyond it, however large the block. The launcher's
// code reaches it through this record instead, beside its other read-only
// data: the block's address as a full 64-bit word, and its length.
#define TORVEL_BLOCK_REFERENCE_SECTION ".data.rel.ro.torvel_block"
#define TORVEL_BLOCK_REFERENCE_SYMBOL "torvel_linked_block"

// The packing options record's section and symbols: the record's room at
// the data symbol, TORVEL_OPTIONS_CAPACITY bytes, then the record's used
// length in an 8-byte number at the size symbol, which is also the
// section's last 8 bytes, for executables without a symbol table. The
// bytes after the record up to the capacity are zero. The launcher is
// linked once with the room empty; the packer writes each record into it.
#define TORVEL_OPTIONS_SECTION ".torvel_options"
#define TORVEL_OPTIONS_DATA_SYMBOL "torvel_pack_options"
#define TORVEL_OPTIONS_SIZE_SYMBOL "torvel_pack_options_size"
// Room for every option a record can hold, a fixed command line and
// environment for the program among them. A multiple of 8.
#define TORVEL_OPTIONS_CAPACITY 16384
