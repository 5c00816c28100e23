// The assembler text that carries a block into a launcher: the block's
// bytes in a read-only section of their own, between the symbols through
// which the launcher, list and verify find it; and beside it, likewise, the
// packing options record.
#pragma once

#include <string>
#include <string_view>

#include "packer/byte_sink.h"

namespace torvel::pack {

// `block_file` is the name the assembler reads the block from; the options
// record is written into the text itself.
std::string block_assembly(std::string_view block_file, Bytes options_record);

}  // namespace torvel::pack
