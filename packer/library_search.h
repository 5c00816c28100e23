// The dynamic loader's search for the libraries an application needs,
// played over its tree: which DT_NEEDED names the tree answers and which
// the machine must, and which RUNPATH and RPATH elements lead out of the
// tree. The rules are the loader's:
//   - a name already loaded by the process (its DT_SONAME, or the name it
//     was found under) is found;
//   - a name with a "/" is a path, never searched for;
//   - otherwise, for an object without DT_RUNPATH, the DT_RPATH of the
//     object, of the object that loaded it and so on up to the program,
//     then the program's own; then LD_LIBRARY_PATH; then the object's own
//     DT_RUNPATH, which nothing it loads inherits. An object with a
//     DT_RUNPATH has its DT_RPATH ignored;
//   - $ORIGIN and ${ORIGIN} at an element's start stand for the directory
//     of the name the object was found under; links are followed inside
//     the tree, and a link to an absolute path leads out of it;
//   - what is left is the machine's: its own directories, an absolute or
//     a working-directory element, one climbing out of the tree.
// Each program in the tree starts a process of its own, its libraries
// loaded breadth first, as the loader loads them. Shared objects that no
// program loads are taken as loaded later into the main program's
// process (dlopen), or, when the main program is no ELF program, into one
// that holds whatever any program of the tree loads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packer/tree_facts.h"

namespace torvel::pack {

// A run path element after its leading $ORIGIN or ${ORIGIN}, read as the
// loader reads the token; nullopt without one.
std::optional<std::string_view> after_origin(std::string_view element);

struct SearchOptions {
  // Directories below the top searched where LD_LIBRARY_PATH is, for a
  // packed command run with one.
  std::vector<std::string> library_path{};
  // Where the tree lies on this machine, when it does: an element that
  // climbs out of it then names a directory here, to look into.
  std::optional<std::filesystem::path> tree_root{};
  // Whether a path exists on this machine; empty: access(2).
  std::function<bool(const std::string&)> exists_here{};
};

enum class ElementPlace {
  absolute,             // "/opt/lib": the machine's wherever it runs
  climbs_out,           // "$ORIGIN/../..": above the top
  leaves_through_link,  // through a link in the tree to an absolute path
  working_directory,    // relative or empty: taken from the working directory
  machine_dependent,    // $LIB or $PLATFORM, or $ORIGIN past the start: not followed
};

// A RUNPATH or RPATH element of a file that does not lead into the tree.
struct OutsideElement {
  std::string file;
  std::string tag;  // "RUNPATH" or "RPATH"
  std::string element;
  ElementPlace place = ElementPlace::absolute;
};

// A DT_NEEDED name the loader would not find in the tree for a file.
struct MissingLibrary {
  std::string file;
  std::string library;
  // Where this machine finds it through an element outside the tree, when
  // it does and its own library directories do not hold it: what works
  // here only. `through` says which element ("the RUNPATH of "bin/app"").
  std::string found_here;
  std::string through;
  // A file of that name elsewhere in the tree, where the loader does not
  // look for it; empty when there is none.
  std::string stray;
};

struct SearchResult {
  std::vector<MissingLibrary> missing;   // one per file and library, by library then file
  std::vector<OutsideElement> outside;  // by file, then as the file lists them
};

SearchResult search_libraries(const TreeFacts& tree, const SearchOptions& options);

}  // namespace torvel::pack
