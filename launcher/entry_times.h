// The modification times the packer recorded, one for each entry in entry
// order: each unpacked file and link is given its own before it is done
// with, and a fresh access time, so that tools which compare times (a
// compiled module against its source, a build against its inputs) see the
// tree as it was packed, and cleaners that go by age see a new file.
#pragma once

#include <stdint.h>

// The record the launcher carries, checked whole before anything is
// written; a damaged one ends the run as a damaged block does. Size 0: no
// record, and every entry keeps the time it was unpacked at.
void xcheck_entry_times(const unsigned char* record, uint64_t size);

// Entry `index` (from 0) gets its time: through its open descriptor, or,
// for a link, by its path without following it. A failure is reported and
// the entry kept as it is, as for its mode.
void give_file_its_time(int fd, uint64_t index);
void give_link_its_time(const char* path, uint64_t index);

// After the stream's last entry: the record must hold exactly one time for
// each of the `entries` entries, or the run ends as for a damaged block.
void xcheck_entry_time_count(uint64_t entries);
