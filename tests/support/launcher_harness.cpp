/*
 * Calls the launcher's stages in a fixed order on a block held in memory; open_block stops with
 * the decoder set at the frame, while run_until_launch goes on through unpacking.
 */
#include "tests/support/launcher_harness.h"

#include "launcher/block_reader.h"
#include "launcher/environment.h"
#include "launcher/extract.h"
#include "launcher/run_directory.h"
#include "launcher/signals.h"
#include "launcher/unpack.h"

namespace torvel_test {

void open_block(const std::string& block) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(block.data());
  xcheck_block(start, block.size());
  xallocate_decode_window();
  xcreate_decoder();
  point_decoder_at_frame(start, block.size());
}

void run_until_launch(const std::string& block) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(block.data());
  reset_launcher_environment();
  xname_run_directory();
  xinstall_signal_handlers();
  xcheck_block(start, block.size());
  xallocate_decode_window();
  xcreate_decoder();
  // xunpack_block is given the block itself, so point_decoder_at_frame is not called here.
  xunpack_block(start, block.size());
  release_decoder();
}

}  // namespace torvel_test
