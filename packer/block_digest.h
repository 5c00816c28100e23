// The digest that names a caching launcher's copy: SHA-256 over the block,
// as it is written; its first 128 bits in hexadecimal.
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

// The same over a whole block at once.
std::string block_digest(Bytes block);

}  // namespace torvel::pack
