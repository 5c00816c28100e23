#include "packer/library_search.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "packer/pack_error.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path before ELOOP.
constexpr int kMostLinkHops = 40;

// Where the machine keeps its own libraries: the loader's defaults and
// what a Debian-like ld.so.conf adds. A library only there is the
// machine's, found on any machine that has it.
constexpr const char* kMachineLibraryDirectories[] = {
    "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib", "/usr/local/lib",
};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string join_name(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  return std::string(directory) + "/" + std::string(name);
}

std::string_view directory_of(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::string_view file_name_of(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A dynamic string token at `at`: "$NAME" ending the text or followed by a
// "/", or "${NAME}"; its length, 0 when there is none.
size_t token_length(std::string_view text, size_t at, std::string_view name) {
  const std::string_view rest = text.substr(at);
  const std::string braced = "${" + std::string(name) + "}";
  if (rest.starts_with(braced)) return braced.size();
  const std::string plain = "$" + std::string(name);
  if (rest.starts_with(plain) && (rest.size() == plain.size() || rest[plain.size()] == '/')) return plain.size();
  return 0;
}

bool has_any_token(std::string_view text) {
  for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
    for (std::string_view name : {"ORIGIN", "LIB", "PLATFORM"}) {
      if (token_length(text, at, name) != 0) return true;
    }
  }
  return false;
}

// The tree's names, and paths walked through them as the kernel walks
// them: ".." physically, links followed where they stay inside.
class TreeIndex {
 public:
  enum class End { file, directory, missing, climbs_out, leaves_through_link };
  struct Walked {
    End end = End::missing;
    std::string name;  // file or directory: the name reached, links resolved
  };

  explicit TreeIndex(const TreeFacts& tree) {
    for (const TreeNode& node : tree.nodes) {
      nodes_.emplace(node.name, &node);
      for (std::string_view parent = directory_of(node.name); !parent.empty(); parent = directory_of(parent)) {
        directories_.emplace(parent);
      }
    }
  }

  // Every node by name, whatever order the tree came in.
  const std::map<std::string, const TreeNode*, std::less<>>& nodes() const { return nodes_; }

  const TreeNode* node(std::string_view name) const {
    const auto found = nodes_.find(name);
    return found == nodes_.end() ? nullptr : found->second;
  }

  // `path` taken from the top.
  Walked walk(std::string_view path) const {
    int hops = 0;
    return walk_from({}, path, hops);
  }

 private:
  static std::string joined(const std::vector<std::string>& at) {
    std::string name;
    for (const std::string& part : at) name = join_name(name, part);
    return name;
  }

  Walked walk_from(std::vector<std::string> at, std::string_view path, int& hops) const {
    const std::vector<std::string_view> parts = split(path, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string_view part = parts[i];
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) return {End::climbs_out, {}};
        at.pop_back();
        continue;
      }
      const bool last = std::all_of(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end(),
                                    [](std::string_view later) { return later.empty(); });
      const std::string name = join_name(joined(at), part);
      const TreeNode* found = node(name);
      if (found != nullptr && found->link) {
        if (++hops > kMostLinkHops) return {End::missing, {}};
        if (found->link_target.starts_with("/")) return {End::leaves_through_link, name};
        Walked reached = walk_from(at, found->link_target, hops);
        if (reached.end == End::directory) {
          at.clear();
          for (std::string_view step : split(reached.name, '/')) {
            if (!step.empty()) at.emplace_back(step);
          }
          continue;
        }
        if (reached.end == End::file && !last) return {End::missing, {}};
        return reached;
      }
      if (found != nullptr) return last ? Walked{End::file, name} : Walked{End::missing, {}};
      if (directories_.find(name) == directories_.end()) return {End::missing, {}};
      at.emplace_back(part);
    }
    return {End::directory, joined(at)};
  }

  std::map<std::string, const TreeNode*, std::less<>> nodes_;
  std::set<std::string, std::less<>> directories_;
};

// Where one search path element leads from an object whose $ORIGIN is
// `origin`: a directory of the tree, nowhere in it, or outside it.
struct Placed {
  enum class Where { tree, nowhere, outside } where = Where::nowhere;
  std::string directory;  // tree: the directory; outside: the path on this machine, when known
  ElementPlace place = ElementPlace::absolute;
};

// The element after a leading $ORIGIN or ${ORIGIN}; nullopt without one.
std::optional<std::string_view> after_origin(std::string_view element) {
  const size_t length = token_length(element, 0, "ORIGIN");
  if (length == 0) return std::nullopt;
  return element.substr(length);
}

// The loader's search directories for one object, in order.
struct SearchDirectory {
  std::string element;
  std::string origin;
  std::string through;  // "the RUNPATH of "bin/app""
  bool tree_relative = false;  // a library path directory: below the top as it stands
};

struct LoadedObject {
  const TreeNode* node = nullptr;
  std::string reached;  // the name it was found under: its $ORIGIN is that name's directory
  int loader = -1;      // the object whose DT_NEEDED loaded it
};

// One process's view: what it has loaded, and the names that find them.
struct Process {
  std::vector<LoadedObject> objects;
  // A DT_NEEDED name that finds an object loaded already; -1 for objects
  // another program's process loaded, which count without being here.
  std::map<std::string, int, std::less<>> names;
  int main = -1;  // the program, when it is one of `objects`
};

const ElfDynamic kNothingAsked;

const ElfDynamic& dynamic_of(const TreeNode* node) {
  return node->facts.kind == FileKind::elf ? node->facts.elf : kNothingAsked;
}

class LibrarySearch {
 public:
  LibrarySearch(const TreeFacts& tree, const SearchOptions& options) : tree_(tree), options_(options), index_(tree) {}

  SearchResult run();

 private:
  Placed place(const SearchDirectory& directory) const;
  std::vector<SearchDirectory> search_order(const Process& process, int object) const;
  std::optional<LoadedObject> find(const Process& process, int object, const std::string& name);
  std::optional<LoadedObject> take_file(const TreeIndex::Walked& walked) const;
  void load(Process& process, LoadedObject object, const std::string& name);
  void load_dependencies(Process& process, size_t first);
  void note_missing(const std::string& file, const std::string& library, std::string found_here, std::string through);
  bool exists_here(const std::string& path) const;
  void find_outside_elements();

  const TreeFacts& tree_;
  const SearchOptions& options_;
  TreeIndex index_;
  std::set<const TreeNode*> reached_;
  std::map<std::pair<std::string, std::string>, MissingLibrary> missing_;
  std::vector<OutsideElement> outside_;
};

bool LibrarySearch::exists_here(const std::string& path) const {
  if (options_.exists_here) return options_.exists_here(path);
  return ::access(path.c_str(), F_OK) == 0;
}

Placed LibrarySearch::place(const SearchDirectory& directory) const {
  const std::string_view element = directory.element;
  std::string below_top;
  if (directory.tree_relative) {
    if (element.starts_with("/")) return {Placed::Where::outside, std::string(), ElementPlace::absolute};
    below_top = element;
  } else if (const auto rest = after_origin(element)) {
    if (has_any_token(*rest)) return {Placed::Where::outside, {}, ElementPlace::machine_dependent};
    below_top = directory.origin + std::string(*rest);
  } else if (has_any_token(element)) {
    return {Placed::Where::outside, {}, ElementPlace::machine_dependent};
  } else if (element.starts_with("/")) {
    return {Placed::Where::outside, std::string(element), ElementPlace::absolute};
  } else {
    return {Placed::Where::outside, {}, ElementPlace::working_directory};
  }
  const TreeIndex::Walked walked = index_.walk(below_top);
  switch (walked.end) {
    case TreeIndex::End::directory: return {Placed::Where::tree, walked.name};
    case TreeIndex::End::climbs_out: {
      std::string here;
      if (options_.tree_root) here = (*options_.tree_root / fs::path(below_top).relative_path()).lexically_normal().native();
      return {Placed::Where::outside, here, ElementPlace::climbs_out};
    }
    case TreeIndex::End::leaves_through_link: return {Placed::Where::outside, {}, ElementPlace::leaves_through_link};
    default: return {};
  }
}

std::vector<SearchDirectory> LibrarySearch::search_order(const Process& process, int object) const {
  std::vector<SearchDirectory> order;
  const auto add = [&](const std::string& value, int owner, const char* tag) {
    const LoadedObject& loaded = process.objects[static_cast<size_t>(owner)];
    const std::string origin(directory_of(loaded.reached));
    const std::string through = std::string("the ") + tag + " of " + quote_name(loaded.node->name);
    for (std::string_view element : split(value, ':')) order.push_back({std::string(element), origin, through});
  };
  const auto add_rpath = [&](int owner) {
    const ElfDynamic& dynamic = dynamic_of(process.objects[static_cast<size_t>(owner)].node);
    if (dynamic.rpath && !dynamic.runpath) add(*dynamic.rpath, owner, "RPATH");
  };
  const ElfDynamic& self = dynamic_of(process.objects[static_cast<size_t>(object)].node);
  if (!self.runpath) {
    bool program_seen = false;
    for (int owner = object; owner != -1; owner = process.objects[static_cast<size_t>(owner)].loader) {
      add_rpath(owner);
      program_seen = program_seen || owner == process.main;
    }
    if (!program_seen && process.main != -1) add_rpath(process.main);
  }
  for (const std::string& directory : options_.library_path) {
    order.push_back({directory, {}, "the library path", true});
  }
  if (self.runpath) add(*self.runpath, object, "RUNPATH");
  return order;
}

// A file the walk reached, as a library: an ELF file for another processor
// is passed over, as the loader passes over it and searches on.
std::optional<LoadedObject> LibrarySearch::take_file(const TreeIndex::Walked& walked) const {
  if (walked.end != TreeIndex::End::file) return std::nullopt;
  const TreeNode* node = index_.node(walked.name);
  if (node->facts.kind == FileKind::foreign_elf) return std::nullopt;
  return LoadedObject{node, walked.name, -1};
}

std::optional<LoadedObject> LibrarySearch::find(const Process& process, int object, const std::string& name) {
  const LoadedObject& requester = process.objects[static_cast<size_t>(object)];
  if (name.find('/') != std::string::npos) {
    if (const auto rest = after_origin(name); rest && !has_any_token(*rest)) {
      if (auto found = take_file(index_.walk(std::string(directory_of(requester.reached)) + std::string(*rest)))) {
        return found;
      }
    }
    note_missing(requester.node->name, name, {}, {});
    return std::nullopt;
  }
  std::string found_here;
  std::string through;
  for (const SearchDirectory& directory : search_order(process, object)) {
    const Placed placed = place(directory);
    if (placed.where == Placed::Where::tree) {
      if (auto found = take_file(index_.walk(join_name(placed.directory, name)))) {
        found->reached = join_name(placed.directory, name);
        return found;
      }
    } else if (placed.where == Placed::Where::outside && !placed.directory.empty() && found_here.empty()) {
      const std::string here = placed.directory + "/" + name;
      if (exists_here(here)) {
        found_here = here;
        through = directory.through;
      }
    }
  }
  if (!found_here.empty()) {
    for (const char* machine : kMachineLibraryDirectories) {
      if (exists_here(std::string(machine) + "/" + name)) found_here.clear();
    }
  }
  note_missing(requester.node->name, name, found_here, found_here.empty() ? std::string() : through);
  return std::nullopt;
}

void LibrarySearch::note_missing(const std::string& file, const std::string& library, std::string found_here,
                                 std::string through) {
  MissingLibrary& missing = missing_[{library, file}];
  if (missing.library.empty()) {
    missing.file = file;
    missing.library = library;
    const std::string_view own = file_name_of(library);
    for (const auto& [name, node] : index_.nodes()) {
      if (file_name_of(name) == own && name != library) {
        missing.stray = name;
        break;
      }
    }
  }
  if (missing.found_here.empty()) {
    missing.found_here = std::move(found_here);
    missing.through = std::move(through);
  }
}

void LibrarySearch::load(Process& process, LoadedObject object, const std::string& name) {
  for (size_t i = 0; i < process.objects.size(); ++i) {
    // The same file under another name is the object loaded already.
    if (process.objects[i].node == object.node) {
      process.names.emplace(name, static_cast<int>(i));
      return;
    }
  }
  const int index = static_cast<int>(process.objects.size());
  process.names.emplace(name, index);
  process.names.emplace(file_name_of(object.reached), index);
  const ElfDynamic& dynamic = dynamic_of(object.node);
  if (!dynamic.soname.empty()) process.names.emplace(dynamic.soname, index);
  reached_.insert(object.node);
  process.objects.push_back(std::move(object));
}

// Breadth first from objects[first], as the loader maps a program's
// libraries: every name an object needs is looked up before those its
// libraries need.
void LibrarySearch::load_dependencies(Process& process, size_t first) {
  for (size_t i = first; i < process.objects.size(); ++i) {
    const ElfDynamic& dynamic = dynamic_of(process.objects[i].node);
    for (const std::string& name : dynamic.needed) {
      if (process.names.find(name) != process.names.end()) continue;
      if (auto found = find(process, static_cast<int>(i), name)) {
        found->loader = static_cast<int>(i);
        load(process, std::move(*found), name);
      }
    }
  }
}

void LibrarySearch::find_outside_elements() {
  for (const auto& [name, node] : index_.nodes()) {
    if (node->link || node->facts.kind != FileKind::elf) continue;
    const ElfDynamic& dynamic = node->facts.elf;
    const bool runpath = dynamic.runpath.has_value();
    const std::optional<std::string>& value = runpath ? dynamic.runpath : dynamic.rpath;
    if (!value) continue;
    std::set<std::string_view> seen;
    for (std::string_view element : split(*value, ':')) {
      if (!seen.insert(element).second) continue;
      const Placed placed = place({std::string(element), std::string(directory_of(name)), {}});
      if (placed.where != Placed::Where::outside) continue;
      outside_.push_back({name, runpath ? "RUNPATH" : "RPATH", std::string(element), placed.place});
    }
  }
}

SearchResult LibrarySearch::run() {
  std::vector<const TreeNode*> programs;
  const TreeNode* main = nullptr;
  for (const auto& [name, node] : index_.nodes()) {
    if (node->link || node->facts.kind != FileKind::elf || !node->facts.elf.program) continue;
    if (name == tree_.main) {
      main = node;
    } else {
      programs.push_back(node);
    }
  }
  if (main != nullptr) programs.insert(programs.begin(), main);

  // Each program in a process of its own.
  Process base;
  for (const TreeNode* program : programs) {
    Process process;
    process.main = 0;
    load(process, {program, program->name, -1}, std::string(file_name_of(program->name)));
    load_dependencies(process, 0);
    if (program == main) {
      base = process;
    } else if (main == nullptr) {
      for (const auto& [name, index] : process.names) base.names.emplace(name, -1);
    }
  }

  // The shared objects no program loads, each loaded later into the base.
  for (const auto& [name, node] : index_.nodes()) {
    if (node->link || node->facts.kind != FileKind::elf || !node->facts.elf.loadable) continue;
    if (reached_.count(node) != 0) continue;
    Process process = base;
    const size_t first = process.objects.size();
    load(process, {node, name, process.main}, std::string(file_name_of(name)));
    load_dependencies(process, first);
  }

  find_outside_elements();
  SearchResult result;
  for (auto& [key, missing] : missing_) result.missing.push_back(std::move(missing));
  result.outside = std::move(outside_);
  return result;
}

}  // namespace

SearchResult search_libraries(const TreeFacts& tree, const SearchOptions& options) {
  return LibrarySearch(tree, options).run();
}

}  // namespace torvel::pack
