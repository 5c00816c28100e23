#include "packer/block_digest.h"

// The plain digest functions: they read no configuration file and load no
// provider or module, as the library's higher-level interface would, so a
// static torvel-pack never looks at the host's OpenSSL set-up.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fmt/core.h>
#include <openssl/sha.h>

#include "packer/pack_error.h"
#include "packer/pack_options.h"

namespace torvel::pack {

struct BlockDigest::Context {
  SHA256_CTX sha;
};

BlockDigest::BlockDigest() : context_(std::make_unique<Context>()) {
  if (SHA256_Init(&context_->sha) != 1) throw PackError(Failure::internal, "couldn't start the block's digest");
}

BlockDigest::~BlockDigest() = default;

void BlockDigest::add(Bytes bytes) {
  if (SHA256_Update(&context_->sha, bytes.data(), bytes.size()) != 1) {
    throw PackError(Failure::internal, "couldn't digest the block");
  }
}

std::string BlockDigest::finish() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(digest, &context_->sha) != 1) throw PackError(Failure::internal, "couldn't digest the block");
  std::string hex;
  for (size_t i = 0; i < kCacheDigestDigits / 2; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string block_digest(Bytes block, Bytes times, Bytes rooms) {
  BlockDigest digest;
  digest.add(block);
  digest.add(times);
  digest.add(rooms);
  return digest.finish();
}

}  // namespace torvel::pack
