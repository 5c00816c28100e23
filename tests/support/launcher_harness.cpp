#include "tests/support/launcher_harness.h"

#include "launcher/attached_data.h"
#include "launcher/extract.h"
#include "launcher/run_directory.h"
#include "launcher/terminate.h"

namespace torvel_test {

void open_block(const std::string& block) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(block.data());
  check_attached_magic(start);
  allocate_decode_window();
  create_decoder();
  point_decoder_at_frame(start, block.size());
}

void run_until_launch(const std::string& block) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(block.data());
  reset_launcher_environment();
  name_target_dir();
  install_terminate_handlers();
  check_attached_magic(start);
  allocate_decode_window();
  create_decoder();
  create_target_dir();
  point_decoder_at_frame(start, block.size());
  extract_entries();
  release_decoder();
}

}  // namespace torvel_test
