#include "packer/block_assembly.h"

#include <fmt/core.h>

#include <sstream>

#include "payload/block_format.h"

namespace torvel::pack {

namespace {

// A symbol at the carried bytes, and after them, 8-aligned, a symbol at
// their length. The length is thus also the section's last 8 bytes, which
// is how list and verify find the bytes in a launcher without symbols.
// `flags` are read-only ("a") in every case.
void carried_section(std::ostringstream& text, const char* section, const char* flags, const char* data_symbol,
                     const char* size_symbol, const std::string& contents) {
  text << "\t.section " << section << ",\"" << flags << "\",@progbits\n"
       << "\t.balign 16\n"
       << "\t.globl " << data_symbol << "\n"
       << data_symbol << ":\n"
       << contents
       << ".L" << data_symbol << "_end:\n"
       << "\t.balign 8\n"
       << "\t.globl " << size_symbol << "\n"
       << size_symbol << ":\n"
       << "\t.quad .L" << data_symbol << "_end - " << data_symbol << "\n";
}

}  // namespace

std::string block_assembly(Bytes options_record) {
  std::ostringstream text;
  // No bytes yet: the linked file grows by the block where its section ends.
  carried_section(text, TORVEL_BLOCK_SECTION, "a", TORVEL_BLOCK_DATA_SYMBOL, TORVEL_BLOCK_SIZE_SYMBOL, "");
  // Its address becomes a relocation the loader applies, and the section is
  // read-only once it has ("aw" in .data.rel.ro, under RELRO); the length
  // is filled in with the block.
  text << "\t.section " TORVEL_BLOCK_REFERENCE_SECTION ",\"aw\",@progbits\n"
       << "\t.balign 8\n"
       << "\t.globl " TORVEL_BLOCK_REFERENCE_SYMBOL "\n"
       << TORVEL_BLOCK_REFERENCE_SYMBOL ":\n"
       << "\t.quad " TORVEL_BLOCK_DATA_SYMBOL "\n"
       << "\t.quad 0\n";
  std::string bytes = "\t.byte ";
  for (size_t i = 0; i < options_record.size(); ++i) {
    bytes += fmt::format("{}0x{:02x}", i == 0 ? "" : ",", std::to_integer<unsigned>(options_record[i]));
  }
  // "R" (retain) keeps the record through --gc-sections in a launcher whose
  // code never refers to it, so list still shows what was packed.
  carried_section(text, TORVEL_OPTIONS_SECTION, "aR", TORVEL_OPTIONS_DATA_SYMBOL, TORVEL_OPTIONS_SIZE_SYMBOL,
                  bytes + "\n");
  text << "\t.section .note.GNU-stack,\"\",@progbits\n";
  return text.str();
}

// After .bss, on a page of its own: the linker gives the block's section a
// read-only segment of its own at the end of the image.
std::string block_linker_script() {
  return "SECTIONS\n"
         "{\n"
         "  . = ALIGN(CONSTANT(MAXPAGESIZE));\n"
         "  " TORVEL_BLOCK_SECTION " : { KEEP(*(" TORVEL_BLOCK_SECTION ")) }\n"
         "}\n"
         "INSERT AFTER .bss;\n";
}

}  // namespace torvel::pack
