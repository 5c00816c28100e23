// Entry extraction: every record of the entry stream written below target_dir.
#pragma once

#include <stddef.h>

inline constexpr size_t kCopyChunk = 32768;
inline constexpr int kCreatedDirsCapacity = 1024;

extern unsigned char copy_buffer[kCopyChunk];
extern char* created_dirs[kCreatedDirsCapacity];
extern int created_dirs_count;

// Reads records until the terminator; every failure other than fstat and
// fchmod ends the run. Fills child_program_path with the first entry.
void extract_entries();

void ensure_target_parents();
void make_parent_dirs(const char* path);
[[nodiscard]] bool make_dir_once(const char* path);

// Adds path to the registry of directories known to exist.
void register_created_dir(const char* path);

[[noreturn]] void fail_open_for_write();
[[noreturn]] void fail_unpack();
