/*
 * Unpacks a block into a fresh run directory, with a second attempt once room was made. Each
 * attempt creates the directory, decodes from the frame's start and checks the frame's end, in
 * that order.
 */
#include "launcher/unpack.h"

#include "launcher/block_reader.h"
#include "launcher/extract.h"
#include "launcher/fail.h"
#include "launcher/loader_rooms.h"
#include "launcher/reclaim_leftovers.h"
#include "launcher/run_directory.h"

namespace {

// False when the file system ran out of room on the way.
bool unpack_once(const unsigned char* block, uint64_t block_size) {
  if (!xcreate_run_directory()) return false;
  point_decoder_at_frame(block, block_size);
  if (!xextract_entries()) return false;
  xcheck_frame_end();
  return true;
}

}  // namespace

bool xtry_unpack_block(const unsigned char* block, uint64_t block_size, int (*make_room)()) {
  if (unpack_once(block, block_size)) return true;
  // The partial tree goes before make_room runs, so its space counts too; with nothing freed, no
  // second attempt follows.
  discard_run_directory();
  if (make_room() > 0 && unpack_once(block, block_size)) return true;
  discard_run_directory();
  return false;
}

void xunpack_block(const unsigned char* block, uint64_t block_size) {
  xname_loader_directory(target_dir);
  if (!xtry_unpack_block(block, block_size, reclaim_leftovers_for_room)) fail_out_of_space(target_dir);
}
