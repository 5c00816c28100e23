/*
 * Returns the launcher image for a processor as the bytes lying between two linker symbols.
 */
#include "packer/prebuilt_launcher.h"

// C linkage keeps these names unmangled, so they match the symbols the linker sees. Only their
// addresses matter: start is the first byte, end is one past the last.
extern "C" const std::byte torvel_prebuilt_launcher_x86_64_start[];
extern "C" const std::byte torvel_prebuilt_launcher_x86_64_end[];
extern "C" const std::byte torvel_prebuilt_launcher_aarch64_start[];
extern "C" const std::byte torvel_prebuilt_launcher_aarch64_end[];

namespace torvel::pack {

namespace {

Bytes between(const std::byte* start, const std::byte* end) { return {start, static_cast<size_t>(end - start)}; }

}  // namespace

Bytes prebuilt_launcher(Architecture architecture) {
  switch (architecture) {
    case Architecture::x86_64:
      return between(torvel_prebuilt_launcher_x86_64_start, torvel_prebuilt_launcher_x86_64_end);
    case Architecture::aarch64:
      return between(torvel_prebuilt_launcher_aarch64_start, torvel_prebuilt_launcher_aarch64_end);
  }
  // Reached only by a value that neither case names; the result is empty.
  return {};
}

}  // namespace torvel::pack
