// Where an uncached run unpacks: the first of an ordered list of places
// that passes the trust rule (trusted_directory.h), can be written into
// and lets programs run. The list is the one the packer stored (directory
// specs in the spec language, expanded now) or the built-in one: {TEMP}
// (TMPDIR, or /tmp), the cache root's "run" directory, {RUNTIME_DIR}
// (XDG_RUNTIME_DIR, this user's own with mode 0700), /var/tmp, /dev/shm.
// Places below {TEMP}, {HOME} and {CACHE_DIR} are made when missing; the
// others must exist.
//
// A place mounted noexec is passed over before anything is written there;
// one where the kernel still refuses to run the program is left once its
// run directory is gone (unpack.h, child.h), and the next one is tried.
// The run is silent while a place works; when none is left, it ends naming
// each place and why it was passed over. A TMPDIR the user set that fails
// the trust rule ends the run at once, as the user chose it.
#pragma once

#include "payload/block_format.h"

// Chooses the next place and names target_dir below it
// (run_directory.h); ends the run when no place is left.
void xchoose_unpack_place();

// The place chosen last refused to run the program, for this reason (an
// errno value): it is passed over from now on.
void note_place_refused_program(int error);
