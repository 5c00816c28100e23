// The running launcher's own path, read once from /proc/self/exe.
#pragma once

inline constexpr unsigned long kPathBufferSize = 4096;

extern char self_exe_path[kPathBufferSize];
extern char self_path_cache[kPathBufferSize + 1];
extern char self_realpath_cache[kPathBufferSize + 1];

// The link text of /proc/self/exe (at most 4095 bytes), loaded on first use.
// Returns nullptr with errno set when the link cannot be read; each caller
// decides how that ends the run.
const char* load_self_exe_path();

// The cached own path; with resolve, its canonical form from realpath.
// Returns nullptr with errno set on failure.
const char* get_self_path(bool resolve);
