// The manifest of a sealed copy of an application: every entry below the
// copy's top as the file system shows it once the copy is complete and its
// write bits are gone (kind, mode, size, link target, and what identifies
// this very file: inode, modification and change times), and the top's
// own inode and modification time. Checking a copy against it costs one
// fstatat per entry and never reads a file's contents: any change to an
// entry moves its change time, even when its modification time is put
// back; an entry added to a directory moves that directory's times.
//
// Fixed buffers only: paths are built in a kPathBufferSize buffer, and the
// manifest is written and read through a 64 KiB buffer.
#pragma once

#include "paths/self_path.h"

// The manifest's own name, in the copy's top; the walk leaves it out.
inline constexpr char kCopyManifestName[] = ".torvel-onefile-manifest";

// Walks the copy open at `top` and writes its manifest to `out`, with the
// main program's path below the top. False when the walk or a write fails,
// or a path does not fit.
[[nodiscard]] bool write_copy_manifest(int top, int out, const char* main_program);

// Whether the copy open at `top` is still what the manifest read from `in`
// records, entry for entry; false as well for a manifest that is damaged
// or cannot be read. The main program's path goes to main_program.
[[nodiscard]] bool copy_matches_manifest(int top, int in, char (&main_program)[kPathBufferSize]);
