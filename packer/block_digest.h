// The digest that names a caching launcher's copy: SHA-256 over the block
// and the times and loader rooms records behind it, as they are written;
// its first 128 bits in hexadecimal. Two packs that differ only in their
// times, or in the rooms their files' loader paths are written into, never
// share a copy.
#pragma once

#include <memory>
#include <string>

#include "packer/byte_sink.h"

namespace torvel::pack {

class BlockDigest {
 public:
  BlockDigest();
  ~BlockDigest();
  void add(Bytes bytes);
  // kCacheDigestDigits lowercase hexadecimal digits; once.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The same over a whole block and its records at once.
std::string block_digest(Bytes block, Bytes times, Bytes rooms = {});

}  // namespace torvel::pack
