#include "launcher/unpack.h"

#include "launcher/block_reader.h"
#include "launcher/extract.h"
#include "launcher/fail.h"
#include "launcher/reclaim_leftovers.h"
#include "launcher/run_directory.h"

namespace {

// False when the file system ran out of room on the way.
bool unpack_once(const unsigned char* block, uint64_t block_size) {
  if (!xcreate_run_directory()) return false;
  point_decoder_at_frame(block, block_size);
  child_program_path[0] = '\0';
  if (!xextract_entries()) return false;
  xcheck_frame_end();
  return true;
}

}  // namespace

void xunpack_block(const unsigned char* block, uint64_t block_size) {
  if (unpack_once(block, block_size)) return;
  discard_run_directory();
  // A second attempt that fails leaves its tree to the failure's own cleanup.
  if (reclaim_leftovers_for_room() > 0 && unpack_once(block, block_size)) return;
  fail_out_of_space(target_dir);
}
