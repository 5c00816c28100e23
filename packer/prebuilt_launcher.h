// The launcher linked when torvel-pack was built, carried in torvel-pack's
// own file: every launcher torvel-pack writes is a copy of it with a
// record, a block and patched sizes, so packing needs no toolchain.
#pragma once

#include "packer/byte_sink.h"

namespace torvel::pack {

Bytes prebuilt_launcher();

}  // namespace torvel::pack
