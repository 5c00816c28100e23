// The launchers linked when torvel-pack was built, one for each processor,
// carried in torvel-pack's own file: every launcher torvel-pack writes is a
// copy of one with a record, a block and patched sizes, so packing needs no
// toolchain.
#pragma once

#include "packer/architecture.h"
#include "packer/byte_sink.h"

namespace torvel::pack {

Bytes prebuilt_launcher(Architecture architecture);

}  // namespace torvel::pack
