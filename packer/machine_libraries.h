// The libraries an application takes from this machine, found here as the
// dynamic loader would find them: every library the tree's ELF files need
// and the tree does not answer (library_search.h), and every library those
// need in turn, breadth first, each name resolved once. A name is looked
// for as the loader looks for it on this machine:
//   - the asking object's DT_RPATH, then those of the objects that loaded
//     it up to the program, unless it has a DT_RUNPATH; then its own
//     DT_RUNPATH. Of the tree's objects only the elements leading out of
//     the tree count (absolute ones: what $ORIGIN reaches is the tree's),
//     and a tree object is taken as loaded by the main program; a machine
//     library's $ORIGIN is the directory it was found in;
//   - then the loader cache (loader_cache.h), the first baseline path
//     that holds a library of this machine's kind;
//   - then the loader's default directories.
// A file of another kind (32-bit, another processor than the tree's) is
// passed over, as the loader passes over it. Besides: the program loader each program of
// the tree names (PT_INTERP), the C library's libgcc_s.so.1 (which it
// loads by name to cancel threads and unwind), and the libraries asked
// for with --carry (loaded only by dlopen), each with its own closure.
// Everything is taken below a root directory: "/" for this machine, or a
// directory holding the libraries of another (--sysroot).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "packer/tree_facts.h"

namespace torvel::pack {

// Bounds on what one resolution does, whatever the tree and the machine
// hold: names resolved, and files looked for.
constexpr std::size_t kMostMachineLibraries = 4096;
constexpr std::size_t kMostLibraryProbes = std::size_t{1} << 20;

struct MachineLibraryOptions {
  std::filesystem::path root = "/";
  // The loader cache to read; nullopt: <root>/etc/ld.so.cache.
  std::optional<std::filesystem::path> loader_cache{};
  // The directories searched after the cache; nullopt: those of the loader
  // of the tree's architecture (architecture.h).
  std::optional<std::vector<std::string>> default_directories{};
  // --carry: an absolute path (taken below the root; a relative one is
  // refused, the caller makes it absolute) or a name without a "/", looked
  // for as the main program's dlopen would.
  std::vector<std::string> carry{};
};

enum class CarryReason {
  needed,          // a DT_NEEDED of `needed_by`
  program_loader,  // the PT_INTERP of `needed_by`
  c_library,       // loaded by name by the C library `needed_by`
  carry_option,    // asked for with --carry
};

struct CarriedLibrary {
  // The name the loader asks for: the DT_NEEDED name, the program loader's
  // file name, or a --carry library's DT_SONAME (its file name without
  // one). A file asked for under two names is listed under each.
  std::string name;
  std::filesystem::path file;  // the real file on this machine, links followed
  CarryReason reason = CarryReason::needed;
  // Who asked: a tree object's name in the tree, a machine library's real
  // path inside the root, or "--carry".
  std::string needed_by;
};

// A library that could not be found: the caller refuses with these.
struct UnfoundLibrary {
  std::string name;
  std::string needed_by;
  std::string why;  // "not in the loader's search", "a path, never searched for", ...
};

struct MachineLibraries {
  std::vector<CarriedLibrary> carried;  // in the order they were found, breadth first
  std::vector<UnfoundLibrary> unfound;
};

// Throws PackError when the loader cache cannot be read or a bound is
// reached.
MachineLibraries resolve_machine_libraries(const TreeFacts& tree, const MachineLibraryOptions& options = {});

// "libfoo.so.1, needed by "bin/app": not found ...": one line for a refusal.
std::string describe(const UnfoundLibrary& unfound);

}  // namespace torvel::pack
