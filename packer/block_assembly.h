// The assembler text that carries a block into a launcher: the block's
// bytes in a read-only section of their own, between the symbols through
// which the launcher, list and verify find it.
#pragma once

#include <string>
#include <string_view>

namespace torvel::pack {

// `block_file` is the name the assembler reads the block from.
std::string block_assembly(std::string_view block_file);

}  // namespace torvel::pack
