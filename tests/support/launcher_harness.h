// Drives the launcher's stages the way its run sequence does, without the
// launch. Each function works on the process-global run state: call them
// in a child process (run_in_child).
#pragma once

#include <string>

namespace torvel_test {

// Tests the magic, sets up the window and the decoder over block, which
// must stay alive while the stream is read.
void open_block(const std::string& block);

// The run sequence from the environment reset to the release of the
// decoder, with target_dir named from the built-in spec.
void run_until_launch(const std::string& block);

}  // namespace torvel_test
