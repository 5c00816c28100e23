#include "launcher/pack_options.h"

#include <string.h>

#include "launcher/fail.h"

namespace {

OptionsRecord xread_options(const unsigned char* record, uint64_t size) {
  const OptionsRecord read = read_options_record(record, size);
  // Reported like a damaged block, on standard output: whatever the damage,
  // the launcher cannot know what it was packed to do.
  if (read.problem != OptionsProblem::kNone) fail("Error, couldn't read the packing options.");
  return read;
}

// Whether the link put a record in: a weak symbol it did not define has
// the address null.
bool record_linked() { return torvel_pack_options != nullptr && &torvel_pack_options_size != nullptr; }

// The linked record, read on first use; every default without one.
const OptionsRecord& xlinked_options() {
  static OptionsRecord read;
  static bool done = false;
  if (!done) {
    if (record_linked()) read = xread_options(torvel_pack_options, torvel_pack_options_size);
    done = true;
  }
  return read;
}

}  // namespace

SignalPolicy xread_signal_policy(const unsigned char* record, uint64_t size) {
  return xread_options(record, size).signals;
}

SignalPolicy xlinked_signal_policy() { return xlinked_options().signals; }

void xlinked_cache_name(char (&out)[kMaxCacheNameLength + 1]) {
  const OptionsRecord& read = xlinked_options();
  if (read.cache_name_length != 0) memcpy(out, torvel_pack_options + read.cache_name_offset, read.cache_name_length);
  out[read.cache_name_length] = '\0';
}

namespace {

PackedWords linked_words(RecordWords OptionsRecord::*field) {
  const RecordWords& words = xlinked_options().*field;
  if (words.length == 0) return {"", 0};
  return {reinterpret_cast<const char*>(torvel_pack_options) + words.offset, words.length};
}

}  // namespace

PackedWords xlinked_arguments() { return linked_words(&OptionsRecord::arguments); }
PackedWords xlinked_environment() { return linked_words(&OptionsRecord::environment); }
PackedWords xlinked_argv0() { return linked_words(&OptionsRecord::argv0); }
PackedWords xlinked_interpreter() { return linked_words(&OptionsRecord::interpreter); }
PackedWords xlinked_unpack_dirs() { return linked_words(&OptionsRecord::unpack_dirs); }

uint32_t xlinked_cache_keep_days() { return xlinked_options().cache_keep_days; }
