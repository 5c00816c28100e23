// --self-contained: a scanned tree made to run on any Linux of its
// processor. The libraries its ELF files take from this machine
// (machine_libraries.h) and the program loader go into one directory of the
// block, kCarriedDirectory; every ELF object of the tree and every carried
// library is rewritten in the block (elf_rewrite.h) to find that directory
// through a run path relative to itself and never the machine's default
// directories, and every program gets a room the launcher fills with the
// carried loader's path as it unpacks it. The files on disk are read,
// never changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "packer/loader_rooms.h"
#include "packer/machine_libraries.h"
#include "packer/source_tree.h"

namespace torvel::pack {

// The carried directory, at the top of the tree: a tree that holds this
// name is refused.
inline constexpr char kCarriedDirectory[] = ".torvel-onefile-libs";

struct SelfContainedOutcome {
  LoaderPlace loader;  // empty names when no program needs a loader
  std::size_t carried_files = 0;  // files added, the loader among them
  std::size_t rewritten = 0;      // ELF objects rewritten, carried ones included
  // What the carried libraries still take from the machine, or no longer
  // do (carried_modules.h).
  std::vector<std::string> warnings;
};

// The run path element leading from the directory of `name` (an entry's
// name, "/"-separated) to the carried directory: "$ORIGIN/../.torvel-onefile-libs".
std::string carried_run_path(const std::string& name);

// Adds the carried files to `tree.entries` (sorted in among the rest, the
// main program staying first), replaces the content of every ELF object
// with its rewrite and gives programs their rooms, and brings `tree.facts`
// and `tree.needs` to what the block then holds. Throws PackError naming
// the file for what cannot be carried or rewritten, naming the entry for
// a tree that holds kCarriedDirectory, and when the programs name program
// loaders of different names.
SelfContainedOutcome make_self_contained(SourceTree& tree, const MachineLibraryOptions& options);

}  // namespace torvel::pack
