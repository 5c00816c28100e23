#include "packer/block_digest.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include "packer/pack_error.h"
#include "packer/pack_options.h"

namespace torvel::pack {

struct BlockDigest::Context {
  EVP_MD_CTX* md = nullptr;
};

BlockDigest::BlockDigest() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_->md);
    throw PackError("couldn't start the block's digest");
  }
}

BlockDigest::~BlockDigest() { EVP_MD_CTX_free(context_->md); }

void BlockDigest::add(Bytes bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) throw PackError("couldn't digest the block");
}

std::string BlockDigest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw PackError("couldn't digest the block");
  std::string hex;
  for (size_t i = 0; i < kCacheDigestDigits / 2; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string block_digest(Bytes block) {
  BlockDigest digest;
  digest.add(block);
  return digest.finish();
}

}  // namespace torvel::pack
