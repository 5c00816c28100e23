// Removing a directory tree the packer made, the same way on a failure and
// from the interrupt handler: no heap, no directory streams, no path-length
// limit, never following a link.
#pragma once

namespace torvel::pack {

// Removes `path` and everything below it, as far as it can; what cannot be
// removed is left. Returns whether `path` itself is gone.
bool remove_tree(const char* path) noexcept;

}  // namespace torvel::pack
