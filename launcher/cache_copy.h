// A caching launcher's copy of its application, below the cache root under
// the name the packer stored: used when the manifest says it is unchanged;
// otherwise made privately beside it, sealed (write bits gone, manifest
// written) and renamed into place without replacing anything, so nobody
// ever runs from a copy still being written. The run holds a shared lock
// on the copy, which its program inherits; a copy is never removed at the
// end of its run.
#pragma once

#include <stdint.h>

#include "lowlevel/self_path.h"
#include "payload/block_format.h"

// The copy's name from the packing options record (xname_cache_copy);
// empty: no caching.
extern char cache_copy_name[kMaxCacheNameLength + 1];
// The checked copy's path, once xfind_or_make_cached_copy has found it good.
extern char cache_copy_path[kPathBufferSize];

// Reads the copy's name from the packing options record into
// cache_copy_name; a damaged record ends the run.
void xname_cache_copy();

// Finds the copy checked, or makes and publishes it first, then leaves
// child_program_path naming the main program in it and returns true; false
// when the run is to unpack below TMPDIR as without a cache (no usable
// root, said in one line on standard error; or a damaged copy that another
// run still holds). Nothing runs yet.
[[nodiscard]] bool xfind_or_make_cached_copy(const unsigned char* block, uint64_t block_size);

// Removes this run's private copy whatever bits it has (they are given
// back on the way), then its lock file: what the run's end removes from
// the moment the copy is unpacked until it is published (fail.h), so
// async-signal-safe.
void remove_private_copy();

// The cache root this run uses, or -1.
int cache_root_descriptor();

// ".<copy>.damaged.<run>", <run> this run's own name: where a copy of any
// name goes before it is removed, so that a removal cut short never leaves
// part of a copy under a name a run would use. False when it does not fit.
[[nodiscard]] bool compose_aside_name(char* out, size_t capacity, const char* copy);
