// The packing options record linked beside the block (see
// payload/block_format.h): read once, before anything is created.
#pragma once

#include "payload/block_format.h"

// The signal policy the packer stored; kAuto when the launcher carries no
// record. A damaged record ends the run.
SignalPolicy xlinked_signal_policy();
