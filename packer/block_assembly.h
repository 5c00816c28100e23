// What the compiler driver is given to carry a block into a launcher: the
// assembler text with the block's section, empty but for its length, and
// the 64-bit reference through which the launcher's code finds it; the
// packing options record in full; and the linker script that puts the
// block's section after all others. launcher_image.* then puts the block
// into the linked file.
#pragma once

#include <string>

#include "packer/byte_sink.h"

namespace torvel::pack {

std::string block_assembly(Bytes options_record);

std::string block_linker_script();

}  // namespace torvel::pack
