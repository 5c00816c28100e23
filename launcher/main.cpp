// The launcher's run, top to bottom.
#include "launcher/attached_data.h"
#include "launcher/extract.h"
#include "launcher/launch.h"
#include "launcher/run_directory.h"
#include "launcher/terminate.h"
#include "payload/attached_data.h"

int main(int, char** argv) {
  // 1-2. Fresh generated values for this run; publish our pid.
  reset_launcher_environment();
  // 3. Name the per-run directory from the built-in spec.
  name_target_dir();
  // 4. From here on a termination signal stops the run cleanly.
  install_terminate_handlers();
  // 5-7. Open the attached data and set up the decoder.
  const unsigned char* block = get_attached_data();
  check_attached_magic(block);
  allocate_decode_window();
  create_decoder();
  // 8. Make the per-run directory, ours to remove from now on.
  create_target_dir();
  point_decoder_at_frame(block, ATTACHED_DATA_SIZE);
  // 9. Write every entry below it.
  extract_entries();
  // 10. The decoder is not inherited by the child.
  release_decoder();
  // 11. Run the program, wait, clean up and end with its outcome.
  launch_and_wait(argv);
}
