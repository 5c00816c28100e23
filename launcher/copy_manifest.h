// The manifest of a sealed copy of an application: every entry below the
// copy's top as the file system shows it once the copy is complete and its
// write bits are gone (kind, mode, size, link target, and what identifies
// this very file: inode, modification and change times), and the top's
// own inode and modification time. Checking a copy against it costs one
// fstatat per entry and never reads a file's contents: any change to an
// entry moves its change time, even when its modification time is put
// back; an entry added to a directory moves that directory's times. The
// entries of a large copy are checked in parts, one a core (work_threads.h).
//
// Fixed buffers only: paths are built in a kPathBufferSize buffer, and the
// manifest is written through a 64 KiB buffer and read through one such
// buffer for each part.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lowlevel/self_path.h"
#include "payload/block_format.h"

// Walks the copy open at `top` and writes its manifest to `out`, with the
// main program's path below the top and a hash of every file's contents.
// The manifest lies in the top as kCopyManifestName, beside kCopyBootName,
// which says in which boot the contents were last checked; the walk leaves
// both out. False when the walk or a write fails, or a path does not fit.
// `placed_as` marks where the copy's files expect to be found (their loader
// rooms filled with a path below it: loader_directory_mark()); 0 when they
// name no place.
[[nodiscard]] bool write_copy_manifest(int top, int out, const char* main_program, uint64_t placed_as = 0);

// Whether the copy open at `top` is still what the manifest read from `in`
// records, entry for entry; false as well for a manifest that is damaged
// or cannot be read. With `contents`, every file is read and its hash
// compared as well: what a copy needs once after a crash, when metadata
// may have reached the disk without the data. The main program's path
// goes to main_program.
// A copy made for another place than `placed_as` does not match: its
// files name the place it was made for.
[[nodiscard]] bool copy_matches_manifest(int top, int in, char (&main_program)[kPathBufferSize], bool contents,
                                         uint64_t placed_as = 0);

// XXH64 from the zstd library the launcher is linked with; the state is
// opaque here.
extern "C" void* ZSTD_XXH64_createState();
extern "C" int ZSTD_XXH64_reset(void* state, unsigned long long seed);
extern "C" int ZSTD_XXH64_update(void* state, const void* input, size_t length);
extern "C" unsigned long long ZSTD_XXH64_digest(const void* state);

// The one state that hashes contents in a run, made on first use; nullptr
// when it could not be.
void* content_hash_state();

// A file's content hash as extraction computed it, for the manifest, so the
// file need not be read again: kept by inode in a fixed table; a file that
// finds no room there is read through when the manifest is written.
void remember_content_hash(int fd, uint64_t hash);
