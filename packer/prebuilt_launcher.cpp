#include "packer/prebuilt_launcher.h"

extern "C" const std::byte torvel_prebuilt_launcher_start[];
extern "C" const std::byte torvel_prebuilt_launcher_end[];

namespace torvel::pack {

Bytes prebuilt_launcher() {
  return {torvel_prebuilt_launcher_start,
          static_cast<size_t>(torvel_prebuilt_launcher_end - torvel_prebuilt_launcher_start)};
}

}  // namespace torvel::pack
