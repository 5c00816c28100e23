// The mode an unpacked executable file is given, by the launcher and by
// torvel-pack extract alike: from the mode it was created with (0666 under
// the umask), owner execute always, others' execute when the group may
// read, the group's never.
#pragma once

#include <sys/stat.h>

constexpr mode_t executable_entry_mode(mode_t created_mode) {
  mode_t mode = (created_mode & 07777) | S_IXUSR;
  if ((mode & S_IRGRP) != 0) mode |= S_IXOTH;
  return mode;
}
