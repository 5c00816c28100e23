#include "packer/block_assembly.h"

#include <sstream>

#include "payload/block_format.h"

namespace torvel::pack {

std::string block_assembly(std::string_view block_file) {
  std::ostringstream text;
  text << "\t.section " TORVEL_BLOCK_SECTION ",\"a\",@progbits\n"
       << "\t.balign 16\n"
       << "\t.globl " TORVEL_BLOCK_DATA_SYMBOL "\n"
       << TORVEL_BLOCK_DATA_SYMBOL ":\n"
       << "\t.incbin \"" << block_file << "\"\n"
       << TORVEL_BLOCK_DATA_SYMBOL "_end:\n"
       << "\t.balign 8\n"
       << "\t.globl " TORVEL_BLOCK_SIZE_SYMBOL "\n"
       << TORVEL_BLOCK_SIZE_SYMBOL ":\n"
       << "\t.quad " TORVEL_BLOCK_DATA_SYMBOL "_end - " TORVEL_BLOCK_DATA_SYMBOL "\n"
       << "\t.section .note.GNU-stack,\"\",@progbits\n";
  return text.str();
}

}  // namespace torvel::pack
