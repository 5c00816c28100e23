/*
 * Turns a scanned tree into one that brings its own libraries and program loader. The libraries
 * are resolved from the tree's facts, ELF objects are rewritten in memory, the carried files join
 * the entries, and facts and needs are then worked out afresh from the result. The helpers work
 * through SourceEntry: rewrite_entry puts new bytes in its content, and facts_of prefers those to
 * the file at its source. The order of steps matters, because the nodes of the old facts match the
 * entries by index until carried entries are inserted and sorted.
 */
#include "packer/self_contained.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "packer/carried_modules.h"
#include "packer/elf_rewrite.h"
#include "packer/locate_block.h"
#include "packer/pack_error.h"
#include "packer/tree_facts.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// The character after the prefix must be "/", so ".torvel-onefile-libs/libc.so.6" is taken and
// ".torvel-onefile-libs2" is not. The size test comes first to keep the index inside the name.
bool is_carried_name(const std::string& name) {
  const std::string_view top(kCarriedDirectory);
  return name == top || (name.starts_with(top) && name.size() > top.size() && name[top.size()] == '/');
}

// Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The one loader the programs name, by the file name it is carried under.
std::string loader_name_of(const MachineLibraries& libraries) {
  std::string name;
  std::string named_by;
  for (const CarriedLibrary& library : libraries.carried) {
    if (library.reason != CarryReason::program_loader) continue;
    // Loaders are compared by carried name, not by file: the first sets the name and later ones
    // must agree. With none the name stays empty, which make_self_contained takes to mean that no
    // loader is needed.
    if (name.empty()) {
      name = library.name;
      named_by = library.needed_by;
    } else if (library.name != name) {
      throw PackError(Failure::bad_input, "the programs of the tree name two program loaders, " + quote_name(name) +
                      " (" + quote_name(named_by) + ") and " + quote_name(library.name) + " (" +
                      quote_name(library.needed_by) + "): one carried loader runs them all");
    }
  }
  return name;
}

void refuse_unfound(const std::vector<UnfoundLibrary>& unfound) {
  // The first element is read without a test, so the list must not be empty. Three unfound
  // libraries give the first one's description and "(and 2 more)".
  std::string message = "cannot carry what the application needs from this machine: " + describe(unfound.front());
  if (unfound.size() > 1) message += " (and " + std::to_string(unfound.size() - 1) + " more)";
  throw PackError(Failure::bad_input, message);
}

[[noreturn]] void refuse_rewrite(const fs::path& file, const std::string& why) {
  throw PackError(Failure::bad_input,
                  quote_name(file.native()) + " cannot be rewritten to run with the carried loader: " + why);
}

// Whether a tree file is an object the loader loads, and so is rewritten:
// a program with an interpreter, or a shared library. A static program, a
// program loader and a file that is no ELF stay as they are; an ELF file
// that cannot be read is refused, since whether it would run cannot be
// told.
bool is_rewritten(const SourceEntry& entry, const FileFacts& facts) {
  switch (facts.kind) {
    case FileKind::elf: break;
    case FileKind::foreign_elf:
    // refuse_rewrite does not return, so these two cases never run on into the ones below.
    case FileKind::unread: refuse_rewrite(entry.source, facts.note);
    case FileKind::other:
    case FileKind::script: return false;
  }
  const ElfDynamic& elf = facts.elf;
  if (!elf.loadable || elf.program_loader) return false;
  // A program qualifies through its interpreter; an object that is not a program counts as a
  // shared library and qualifies without one.
  return !elf.interpreter.empty() || !elf.program;
}

// The entry's bytes replaced by their rewrite, its room noted.
void rewrite_entry(SourceEntry& entry, const std::string& run_path) {
  const MappedFile file(entry.source);
  if (file.bytes().size() != entry.size) {
    throw PackError(Failure::bad_input, quote_name(entry.source.native()) + " changed size while it was being packed");
  }
  ElfRewriteOutcome outcome = rewrite_elf(file.bytes(), {run_path});
  if (!outcome.rewritten) refuse_rewrite(entry.source, outcome.refusal);
  // The size is read before the next line moves the bytes away. The interpreter room is a separate
  // member, so it can still be read after that move.
  entry.size = outcome.rewritten->bytes.size();
  entry.content = std::make_shared<const std::vector<std::byte>>(std::move(outcome.rewritten->bytes));
  entry.loader_rooms.clear();
  if (const auto& room = outcome.rewritten->interpreter_room) entry.loader_rooms.push_back({room->offset, room->size});
}

// The carried files as entries of the carried directory: a file carried
// under two names is stored once and linked under the other.
std::vector<SourceEntry> carried_entries(const MachineLibraries& libraries) {
  std::vector<SourceEntry> entries;
  std::map<fs::path, std::string> stored;  // file -> the name it is stored under
  std::map<std::string, bool> named;
  const std::string top = std::string(kCarriedDirectory) + "/";
  for (const CarriedLibrary& library : libraries.carried) {
    // The first library of a name wins; a later one of the same name is skipped even if its file
    // differs, since two entries cannot share a name.
    if (!named.emplace(library.name, true).second) continue;
    const auto first = stored.find(library.file);
    if (first != stored.end()) {
      SourceEntry link;
      link.name = top + library.name;
      link.source = library.file;
      link.kind = EntryKind::symlink;
      // Link and stored file are siblings in the carried directory, so the bare name is the whole
      // target: with libx.so.1 stored first, a second name libx.so links to "libx.so.1".
      link.link_target = first->second;
      entries.push_back(std::move(link));
      continue;
    }
    struct stat status;
    // stat follows links, but make_source_entry opens the file with O_NOFOLLOW, so the last
    // component of library.file must not itself be a link.
    if (::stat(library.file.c_str(), &status) != 0) {
      throw_open_error("couldn't examine " + quote_name(library.file.native()), errno);
    }
    if (!S_ISREG(status.st_mode)) {
      throw PackError(Failure::bad_input, quote_name(library.file.native()) + " is not a regular file");
    }
    entries.push_back(make_source_entry(top + library.name, library.file, status));
    stored.emplace(library.file, library.name);
  }
  return entries;
}

// This machine's own libraries run programs of its own architecture only:
// for any other, the libraries to carry come from a directory given.
void refuse_other_architecture(const TreeFacts& facts, const MachineLibraryOptions& options) {
  if (facts.architecture == kThisMachine || options.root.lexically_normal() != "/") return;
  const std::string_view tree = torvel::pack::facts_of(facts.architecture).described;
  throw PackError(Failure::usage,
                  "the tree's programs are for " + std::string(tree) + ", and this machine's libraries are for " +
                      std::string(torvel::pack::facts_of(kThisMachine).described) + ": give --sysroot DIR, a directory " +
                      "holding the " + std::string(tree) + " libraries and program loader to carry");
}

FileFacts facts_of(const SourceEntry& entry) {
  // A rewritten entry's source still holds the old bytes, so the content in memory has to be
  // examined instead.
  if (entry.content) return examine_file(*entry.content, entry.size, entry.executable);
  return examine_path(entry.source, entry.executable);
}

}  // namespace

// One "../" is added for each "/" in the name: "app" gives "$ORIGIN/.torvel-onefile-libs", and
// "bin/tools/app" gives "$ORIGIN/../../.torvel-onefile-libs".
std::string carried_run_path(const std::string& name) {
  std::string path = "$ORIGIN/";
  for (const char c : name) {
    if (c == '/') path += "../";
  }
  return path + kCarriedDirectory;
}

SelfContainedOutcome make_self_contained(SourceTree& tree, const MachineLibraryOptions& options) {
  for (const SourceEntry& entry : tree.entries) {
    if (is_carried_name(entry.name)) {
      throw PackError(Failure::bad_input, quote_name(entry.source.native()) + ": --self-contained keeps the carried " +
                      "libraries under the name " + quote_name(kCarriedDirectory) + " in the tree; rename it");
    }
  }
  refuse_other_architecture(tree.facts, options);
  const MachineLibraries libraries = resolve_machine_libraries(tree.facts, options);
  if (!libraries.unfound.empty()) refuse_unfound(libraries.unfound);

  SelfContainedOutcome outcome;
  const std::string loader = loader_name_of(libraries);
  if (!loader.empty()) outcome.loader = {kCarriedDirectory, loader};
  outcome.warnings = carried_module_warnings(libraries.carried);

  for (size_t i = 0; i < tree.entries.size(); ++i) {
    SourceEntry& entry = tree.entries[i];
    // Node i describes entry i only while the entries keep their scanned order, so nothing may be
    // inserted or sorted before this loop ends. Links are passed over; the file a link leads to is
    // rewritten under its own entry if it is in the tree.
    if (entry.kind != EntryKind::file || !is_rewritten(entry, tree.facts.nodes.at(i).facts)) continue;
    rewrite_entry(entry, carried_run_path(entry.name));
    ++outcome.rewritten;
  }
  std::vector<SourceEntry> carried = carried_entries(libraries);
  for (SourceEntry& entry : carried) {
    if (entry.kind != EntryKind::file) continue;
    ++outcome.carried_files;
    // The loader is carried with its bytes unchanged. The test on its facts below does the same
    // for a program loader that came in under another name.
    if (file_name_of(entry.name) == loader) continue;
    const FileFacts facts = examine_path(entry.source, entry.executable);
    if (facts.kind == FileKind::elf && facts.elf.program_loader) continue;
    // Carried libraries lie side by side, so the directory of the library itself is the whole run
    // path.
    rewrite_entry(entry, "$ORIGIN");
    ++outcome.rewritten;
  }
  tree.entries.insert(tree.entries.end(), std::make_move_iterator(carried.begin()),
                      std::make_move_iterator(carried.end()));
  // The main program stays at the front, outside the sorted range; begin() + 1 also requires that
  // the tree has at least one entry.
  std::sort(tree.entries.begin() + 1, tree.entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });

  // The facts are rebuilt after the sort, so that node i matches entry i again and rewritten
  // objects are described by their new bytes.
  TreeFacts facts;
  facts.main = tree.entries.front().name;
  if (!loader.empty()) facts.loader = std::string(kCarriedDirectory) + "/" + loader;
  for (const SourceEntry& entry : tree.entries) {
    TreeNode node{entry.name, entry.kind == EntryKind::symlink, entry.link_target, {}};
    if (!node.link) node.facts = facts_of(entry);
    facts.nodes.push_back(std::move(node));
  }
  // The architecture is settled before the needs are looked for, the same order the scan uses.
  settle_architecture(facts);
  tree.facts = std::move(facts);
  tree.needs = find_machine_needs(tree.facts);
  return outcome;
}

}  // namespace torvel::pack
