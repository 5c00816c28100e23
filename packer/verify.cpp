#include "packer/verify.h"

#include "packer/block_digest.h"
#include "packer/pack_error.h"
#include "packer/pack_options.h"

namespace torvel::pack {

VerifySummary verify_block(Bytes block) {
  CheckedBlockReader reader(block);
  while (reader.next_record()) reader.skip_content();
  return reader.finish();
}

void check_options_record(const LocatedBlock& located) {
  if (!located.options_record) return;
  const LauncherOptions options = decode_options_record(*located.options_record);
  if (!options.cache_copy.empty() && !options.cache_copy.ends_with("-" + block_digest(located.block))) {
    throw BlockError("its cached copies are named " + options.cache_copy + ", after a digest the block does not have");
  }
}

std::string no_checksum_warning(const std::filesystem::path& file) {
  return "torvel-pack: warning: " + quote_name(file.native()) +
         ": the frame has no checksum, so the content itself cannot be checked";
}

}  // namespace torvel::pack
