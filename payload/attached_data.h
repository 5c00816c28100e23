// The block as linked into a launcher. The packer assembles the block into
// a read-only section together with its length (see packer/link.cpp), so
// the launcher's own code is built once and never recompiled per payload.
#pragma once

#include <stdint.h>

extern "C" const unsigned char torvel_attached_data[];
extern "C" const uint64_t torvel_attached_data_size;

#define ATTACHED_DATA_SIZE (torvel_attached_data_size)

inline const unsigned char* get_attached_data() { return torvel_attached_data; }
