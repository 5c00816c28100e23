#include "launcher/pack_options.h"

SignalPolicy xlinked_signal_policy() { return SignalPolicy::kAuto; }
