/* After .bss, on a page of its own: the linker gives the block's section
   (TORVEL_BLOCK_SECTION in carried_sections.h) a read-only segment of its
   own at the end of the image. */
SECTIONS
{
  . = ALIGN(CONSTANT(MAXPAGESIZE));
  .torvel_payload : { KEEP(*(.torvel_payload)) }
}
INSERT AFTER .bss;
