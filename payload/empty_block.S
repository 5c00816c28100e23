// What the launcher's code is linked with once, when torvel-pack is built:
// the block's section, empty but for its length, the 64-bit reference
// through which the code finds the block, and the packing options record's
// room, empty. torvel-pack copies the linked launcher, writes a record into
// the room, the block where its section ends, and patches the sizes.
#include "payload/carried_sections.h"

// A symbol at the block, and after it (and the times record that follows
// the block), 8-aligned, a symbol at its length: the length is thus also
// the section's last 8 bytes. Empty here: the packed file grows by the
// block where the section ends.
	.section TORVEL_BLOCK_SECTION,"a",@progbits
	.balign 16
	.globl TORVEL_BLOCK_DATA_SYMBOL
TORVEL_BLOCK_DATA_SYMBOL:
	.balign 8
	.globl TORVEL_BLOCK_SIZE_SYMBOL
TORVEL_BLOCK_SIZE_SYMBOL:
	.quad 0

// The block's address becomes a relocation the loader applies, and the
// section is read-only once it has ("aw" in .data.rel.ro, under RELRO); the
// block's length, its times record's and its loader rooms record's are
// filled in with the block.
	.section TORVEL_BLOCK_REFERENCE_SECTION,"aw",@progbits
	.balign 8
	.globl TORVEL_BLOCK_REFERENCE_SYMBOL
TORVEL_BLOCK_REFERENCE_SYMBOL:
	.quad TORVEL_BLOCK_DATA_SYMBOL
	.quad 0
	.quad 0
	.quad 0

// "R" (retain) keeps the record through --gc-sections in a launcher whose
// code never refers to it, so list still shows what was packed.
	.section TORVEL_OPTIONS_SECTION,"aR",@progbits
	.balign 16
	.globl TORVEL_OPTIONS_DATA_SYMBOL
TORVEL_OPTIONS_DATA_SYMBOL:
	.zero TORVEL_OPTIONS_CAPACITY
	.globl TORVEL_OPTIONS_SIZE_SYMBOL
TORVEL_OPTIONS_SIZE_SYMBOL:
	.quad 0

	.section .note.GNU-stack,"",@progbits
