// The packing options record linked beside the block (see
// payload/block_format.h): read once, before anything is created.
#pragma once

#include <stdint.h>

#include "payload/block_format.h"

// The signal policy the packer stored; kAuto when the launcher carries no
// record. A damaged record ends the run.
SignalPolicy xlinked_signal_policy();

// The same over a record of size bytes at record; what the linked record
// goes through, and what the tests hand records of their own.
SignalPolicy xread_signal_policy(const unsigned char* record, uint64_t size);

// The name of a caching launcher's copy into out, NUL ended; empty when
// the launcher does not cache. A damaged record ends the run.
void xlinked_cache_name(char (&out)[kMaxCacheNameLength + 1]);

// A field of words as the packer stored it (block_format.h): each ended by
// a NUL byte; length 0 when it holds none.
struct PackedWords {
  const char* text;
  uint16_t length;
};

// The program's fixed words, its NAME=VALUE variables, its argv[0] and the
// interpreter its main program names, from the linked record.
PackedWords xlinked_arguments();
PackedWords xlinked_environment();
PackedWords xlinked_argv0();
PackedWords xlinked_interpreter();

// The places the packer chose to unpack below, directory specs in order;
// length 0: the built-in list.
PackedWords xlinked_unpack_dirs();

// The days a cached copy nobody used is kept: kDefaultCacheKeepDays unless
// the packer stored another; 0 keeps copies forever.
uint32_t xlinked_cache_keep_days();
