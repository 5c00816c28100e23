// One ELF object rewritten to run with the application's carried loader
// and libraries: a program's interpreter moved into room the launcher fills
// with the carried loader's path when it unpacks the file, the carried
// library directory added to the object's run path (relative to $ORIGIN,
// so nothing else depends on where the tree is unpacked), and the loader
// told not to search the machine's default directories for it.
//
// The file's layout is changed in one place only. A PT_NOTE header that
// comes after every PT_LOAD header becomes a PT_LOAD of a new, writable
// segment at the end of the file, holding:
//
//   offset 0                    the interpreter room (programs only):
//                               kInterpreterRoom bytes, the original
//                               interpreter's path, NUL-padded
//   then                        a copy of the dynamic string table with the
//                               new run path appended
//   then, 8-aligned             a new dynamic section
//
// The segment is aligned as the object's largest PT_LOAD, and at least to
// its architecture's largest page (64 KiB on AArch64), so that a kernel
// mapping by such pages maps it. PT_INTERP and PT_DYNAMIC point into it. The program header table does not
// move, so PT_PHDR and the kernel's AT_PHDR stay right. The converted note
// stays in the file but no header names it (a file whose only note it
// was loses its build-id header). Section headers are not read by the
// kernel or the loader; those of .interp, .dynstr and .dynamic are mended
// to the new places when they are found where the old ones lay, and every
// other section header is left as it was.
//
// The file may be anything: every offset, size, count and sum is checked
// against the file and against wrap-around, and an unusual file is refused
// with why rather than rewritten on a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packer/byte_sink.h"

namespace torvel::pack {

// The interpreter room's size, its last NUL included: the kernel takes an
// interpreter path of up to this many bytes (PATH_MAX), so any directory
// the kernel could start a program from fits.
constexpr std::uint64_t kInterpreterRoom = 4096;

struct ElfRewriteRequest {
  // The carried library directory as one run path element relative to the
  // object's own directory, such as "$ORIGIN/../.torvel-libs".
  std::string carried_run_path;
};

// Where the interpreter's path lies in a rewritten program: `size` bytes at
// `offset`, holding the path and then NULs to the room's end.
struct InterpreterRoom {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct RewrittenElf {
  std::vector<std::byte> bytes;
  std::optional<InterpreterRoom> interpreter_room;  // for a file with PT_INTERP
};

struct ElfRewriteOutcome {
  std::optional<RewrittenElf> rewritten;
  std::string refusal;  // when not rewritten: why, to follow "cannot be rewritten: "
};

// For an x86-64 or AArch64 program (with PT_INTERP, PIE or not) or shared
// library:
// - a file with PT_INTERP gets the interpreter room, and PT_INTERP names it;
// - an object with a RUNPATH has the carried directory appended to it (such
//   an object ignores every RPATH, its program's included); any other
//   object has it appended to its RPATH, or gets an RPATH of it. A program
//   passes its RPATH on to the libraries below it, but a program with a
//   RUNPATH does not, so a library of such a program finds the carried
//   directory only through a run path of its own;
// - the object's own run path elements stay first; an element already
//   there is not added twice;
// - DF_1_NODEFLIB is set in DT_FLAGS_1, the entry added when absent.
ElfRewriteOutcome rewrite_elf(Bytes file, const ElfRewriteRequest& request);

// Writes `path` into the room of a rewritten file, NUL-padded to the room's
// end, as the launcher does when it unpacks it. False, and the file
// unchanged, when the room lies outside the file, or the path is empty,
// holds a NUL or leaves no room for the last NUL.
bool fill_interpreter_room(std::span<std::byte> file, const InterpreterRoom& room, std::string_view path);

}  // namespace torvel::pack
