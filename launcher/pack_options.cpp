#include "launcher/pack_options.h"

#include "launcher/fail.h"

SignalPolicy xread_signal_policy(const unsigned char* record, uint64_t size) {
  const OptionsRecord read = read_options_record(record, size);
  // Reported like a damaged block, on standard output: whatever the damage,
  // the launcher cannot know what it was packed to do.
  if (read.problem != OptionsProblem::kNone) fail("Error, couldn't read the packing options.");
  return read.signals;
}

SignalPolicy xlinked_signal_policy() {
  // A weak symbol the link did not define has the address null.
  if (torvel_pack_options == nullptr || &torvel_pack_options_size == nullptr) return SignalPolicy::kAuto;
  return xread_signal_policy(torvel_pack_options, torvel_pack_options_size);
}
