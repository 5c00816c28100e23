#include "packer/library_search.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "packer/pack_error.h"
#include "packer/split.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path before ELOOP.
constexpr int kMostLinkHops = 40;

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

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A dynamic string token at `at`, as the loader reads one: "${NAME}", or
// "$NAME" not followed by a byte that could go on with the name; its
// length, 0 when there is none.
size_t token_length(std::string_view text, size_t at, std::string_view name) {
  const std::string_view rest = text.substr(at);
  const std::string braced = "${" + std::string(name) + "}";
  if (rest.starts_with(braced)) return braced.size();
  const std::string plain = "$" + std::string(name);
  if (rest.starts_with(plain) && (rest.size() == plain.size() || !is_name_byte(rest[plain.size()]))) {
    return plain.size();
  }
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
      add_child(node.name);
      for (std::string_view parent = directory_of(node.name); !parent.empty(); parent = directory_of(parent)) {
        if (directories_.emplace(parent).second) add_child(parent);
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

  // The names directly in a directory the walk reached ("" the top), each
  // once, files, links and directories alike.
  const std::vector<std::string>& children(const std::string& directory) const {
    static const std::vector<std::string> kNone;
    const auto found = children_.find(directory);
    return found == children_.end() ? kNone : found->second;
  }

 private:
  void add_child(std::string_view name) {
    children_[std::string(directory_of(name))].emplace_back(file_name_of(name));
  }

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
  std::map<std::string, std::vector<std::string>, std::less<>> children_;
};

// Where one search path element leads from an object whose $ORIGIN is
// `origin`: a directory of the tree, nowhere in it, or outside it.
struct Placed {
  enum class Where { tree, nowhere, outside } where = Where::nowhere;
  std::string directory;  // tree: the directory; outside: the path on this machine, when known
  ElementPlace place = ElementPlace::absolute;
};

// One list of search directories as one object names it (its RPATH, its
// RUNPATH) or the library path does: the elements placed, each directory
// kept once where it first comes, since a directory searched again answers
// as it did the first time. Shared by every object and process that
// searches it, so the names it holds are worked out once.
struct SearchList {
  std::string through;  // "the RUNPATH of "bin/app""
  std::vector<std::string> tree_directories;
  std::vector<std::string> outside_paths;  // on this machine
  bool indexed = false;
  // Each name a file of tree_directories answers, the first one's name
  // ("lib/libtv.so.1"); filled on the first lookup.
  std::map<std::string, std::string, std::less<>> first_in_tree;
  // A name's first path on this machine through outside_paths, empty when
  // none holds it; filled as names are asked for.
  std::map<std::string, std::string, std::less<>> first_outside;
};

struct LoadedObject {
  const TreeNode* node = nullptr;
  std::string reached;  // the name it was found under: its $ORIGIN is that name's directory
  int loader = -1;      // the object whose DT_NEEDED loaded it
  int rpath = -1;       // its RPATH's list when the loader follows it (no RUNPATH), else -1
  int runpath = -1;     // its RUNPATH's list, else -1
};

// One process's view: what it has loaded, and the names that find them.
struct Process {
  std::vector<LoadedObject> objects;
  std::map<const TreeNode*, int> loaded;  // each file once, whatever name found it
  // A DT_NEEDED name that finds an object loaded already; -1 for objects
  // another program's process loaded, which count without being here.
  std::map<std::string, int, std::less<>> names;
  int main = -1;  // the program, when it is one of `objects`
};

const ElfDynamic kNothingAsked;

const ElfDynamic& dynamic_of(const TreeNode* node) {
  return node->facts.kind == FileKind::elf ? node->facts.elf : kNothingAsked;
}

// The work is bounded by what the tree holds, not by how often it repeats
// it: each element is placed once per $ORIGIN, each list built once per
// object and $ORIGIN, each directory's names looked up once, each path on
// this machine tried once, and a lookup costs one step per list.
class LibrarySearch {
 public:
  LibrarySearch(const TreeFacts& tree, const SearchOptions& options) : tree_(tree), options_(options), index_(tree) {}

  SearchResult run();

 private:
  Placed place(std::string_view element, const std::string& origin, bool tree_relative);
  const Placed& placed(std::string_view element, const std::string& origin, bool tree_relative);
  int list_of(const TreeNode* node, const std::string& reached, const char* tag);
  int library_path_list();
  int make_list(const std::string& value, const std::string& origin, bool tree_relative, std::string through);
  std::vector<int> search_order(const Process& process, int object) const;
  const std::string* first_in_tree(SearchList& list, const std::string& name);
  const std::string& first_outside(SearchList& list, const std::string& name);
  bool in_machine_directories(const std::string& name);
  std::optional<LoadedObject> find(const Process& process, int object, const std::string& name);
  std::optional<LoadedObject> take_file(const std::string& path);
  void load(Process& process, LoadedObject object, const std::string& name);
  void load_dependencies(Process& process, size_t first);
  void note_missing(const std::string& file, const std::string& library, std::string found_here, std::string through);
  std::string stray_of(const std::string& library);
  bool exists_here(const std::string& path);
  void find_outside_elements();

  const TreeFacts& tree_;
  const SearchOptions& options_;
  TreeIndex index_;
  std::set<const TreeNode*> reached_;
  std::map<std::pair<std::string, std::string>, MissingLibrary> missing_;
  std::vector<OutsideElement> outside_;

  std::map<std::tuple<std::string, std::string, bool>, Placed, std::less<>> placed_;
  std::vector<SearchList> lists_;
  std::map<std::tuple<const TreeNode*, std::string, std::string>, int> lists_of_objects_;  // node, tag, origin
  int library_path_list_ = -1;
  std::map<std::string, std::optional<LoadedObject>, std::less<>> files_;  // by the path walked
  std::map<std::string, bool, std::less<>> exists_here_;
  std::map<std::string, bool, std::less<>> in_machine_directories_;
  std::map<std::string, std::vector<std::string>, std::less<>> names_by_file_name_;  // the first two of each
};

bool LibrarySearch::exists_here(const std::string& path) {
  const auto known = exists_here_.find(path);
  if (known != exists_here_.end()) return known->second;
  const bool exists = options_.exists_here ? options_.exists_here(path) : ::access(path.c_str(), F_OK) == 0;
  exists_here_.emplace(path, exists);
  return exists;
}

bool LibrarySearch::in_machine_directories(const std::string& name) {
  const auto known = in_machine_directories_.find(name);
  if (known != in_machine_directories_.end()) return known->second;
  // Where the machine keeps its own libraries of the tree's architecture:
  // the loader's defaults and what a Debian-like ld.so.conf adds. A library
  // only there is the machine's, found on any machine that has it.
  const ArchitectureFacts& architecture = facts_of(tree_.architecture);
  bool found = false;
  auto look_in = [&](std::string_view machine) {
    found = found || (!machine.empty() && exists_here(std::string(machine) + "/" + name));
  };
  for (const std::string_view machine : architecture.default_directories) look_in(machine);
  for (const std::string_view machine : architecture.configured_directories) look_in(machine);
  in_machine_directories_.emplace(name, found);
  return found;
}

Placed LibrarySearch::place(std::string_view element, const std::string& origin, bool tree_relative) {
  std::string below_top;
  if (tree_relative) {
    if (element.starts_with("/")) return {Placed::Where::outside, std::string(), ElementPlace::absolute};
    below_top = element;
  } else if (const auto rest = after_origin(element)) {
    if (has_any_token(*rest)) return {Placed::Where::outside, {}, ElementPlace::machine_dependent};
    below_top = origin + std::string(*rest);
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

const Placed& LibrarySearch::placed(std::string_view element, const std::string& origin, bool tree_relative) {
  // Only $ORIGIN makes the origin matter; other elements share one place.
  const bool from_origin = !tree_relative && after_origin(element).has_value();
  auto key = std::make_tuple(std::string(element), from_origin ? origin : std::string(), tree_relative);
  const auto known = placed_.find(key);
  if (known != placed_.end()) return known->second;
  Placed where = place(element, origin, tree_relative);
  return placed_.emplace(std::move(key), std::move(where)).first->second;
}

int LibrarySearch::make_list(const std::string& value, const std::string& origin, bool tree_relative,
                             std::string through) {
  SearchList list;
  list.through = std::move(through);
  std::set<std::string_view> seen_elements;
  std::set<std::string> seen_tree;
  std::set<std::string> seen_outside;
  for (std::string_view element : split(value, ':')) {
    if (!seen_elements.insert(element).second) continue;
    const Placed& where = placed(element, origin, tree_relative);
    if (where.where == Placed::Where::tree && seen_tree.insert(where.directory).second) {
      list.tree_directories.push_back(where.directory);
    } else if (where.where == Placed::Where::outside && !where.directory.empty() &&
               seen_outside.insert(where.directory).second) {
      list.outside_paths.push_back(where.directory);
    }
  }
  lists_.push_back(std::move(list));
  return static_cast<int>(lists_.size()) - 1;
}

int LibrarySearch::list_of(const TreeNode* node, const std::string& reached, const char* tag) {
  const ElfDynamic& dynamic = dynamic_of(node);
  const bool runpath = std::string_view(tag) == "RUNPATH";
  const std::optional<std::string>& value = runpath ? dynamic.runpath : dynamic.rpath;
  if (!value || (!runpath && dynamic.runpath)) return -1;
  std::string origin(directory_of(reached));
  auto key = std::make_tuple(node, std::string(tag), origin);
  const auto known = lists_of_objects_.find(key);
  if (known != lists_of_objects_.end()) return known->second;
  const int list = make_list(*value, origin, false, std::string("the ") + tag + " of " + quote_name(node->name));
  lists_of_objects_.emplace(std::move(key), list);
  return list;
}

int LibrarySearch::library_path_list() {
  if (library_path_list_ == -1) {
    std::string value;
    for (const std::string& directory : options_.library_path) value += (value.empty() ? "" : ":") + directory;
    library_path_list_ = options_.library_path.empty() ? -2 : make_list(value, {}, true, "the library path");
  }
  return library_path_list_;
}

// The lists one object's lookups go through, in the loader's order.
std::vector<int> LibrarySearch::search_order(const Process& process, int object) const {
  std::vector<int> order;
  const auto object_at = [&](int index) -> const LoadedObject& { return process.objects[static_cast<size_t>(index)]; };
  const LoadedObject& self = object_at(object);
  if (self.runpath == -1) {
    bool program_seen = false;
    for (int owner = object; owner != -1; owner = object_at(owner).loader) {
      if (object_at(owner).rpath != -1) order.push_back(object_at(owner).rpath);
      program_seen = program_seen || owner == process.main;
    }
    if (!program_seen && process.main != -1 && object_at(process.main).rpath != -1) {
      order.push_back(object_at(process.main).rpath);
    }
  }
  if (library_path_list_ >= 0) order.push_back(library_path_list_);
  if (self.runpath != -1) order.push_back(self.runpath);
  return order;
}

// A file the walk reached, as a library: an ELF file for another processor
// is passed over, as the loader passes over it and searches on.
std::optional<LoadedObject> LibrarySearch::take_file(const std::string& path) {
  const auto known = files_.find(path);
  if (known != files_.end()) return known->second;
  std::optional<LoadedObject> taken;
  const TreeIndex::Walked walked = index_.walk(path);
  if (walked.end == TreeIndex::End::file) {
    const TreeNode* node = index_.node(walked.name);
    if (node->facts.kind != FileKind::foreign_elf) taken = LoadedObject{node, walked.name};
  }
  files_.emplace(path, taken);
  return taken;
}

// Every name the list's tree directories answer at once: a directory's
// names are all the names it can answer.
const std::string* LibrarySearch::first_in_tree(SearchList& list, const std::string& name) {
  if (!list.indexed) {
    list.indexed = true;
    for (const std::string& directory : list.tree_directories) {
      for (const std::string& child : index_.children(directory)) {
        if (list.first_in_tree.find(child) != list.first_in_tree.end()) continue;
        const std::string path = join_name(directory, child);
        if (take_file(path)) list.first_in_tree.emplace(child, path);
      }
    }
  }
  const auto found = list.first_in_tree.find(name);
  return found == list.first_in_tree.end() ? nullptr : &found->second;
}

const std::string& LibrarySearch::first_outside(SearchList& list, const std::string& name) {
  const auto known = list.first_outside.find(name);
  if (known != list.first_outside.end()) return known->second;
  std::string here;
  for (const std::string& path : list.outside_paths) {
    if (exists_here(path + "/" + name)) {
      here = path + "/" + name;
      break;
    }
  }
  return list.first_outside.emplace(name, std::move(here)).first->second;
}

std::optional<LoadedObject> LibrarySearch::find(const Process& process, int object, const std::string& name) {
  const LoadedObject& requester = process.objects[static_cast<size_t>(object)];
  if (name.find('/') != std::string::npos) {
    if (const auto rest = after_origin(name); rest && !has_any_token(*rest)) {
      if (auto found = take_file(std::string(directory_of(requester.reached)) + std::string(*rest))) return found;
    }
    note_missing(requester.node->name, name, {}, {});
    return std::nullopt;
  }
  const std::vector<int> order = search_order(process, object);
  for (int list : order) {
    if (const std::string* path = first_in_tree(lists_[static_cast<size_t>(list)], name)) {
      auto found = take_file(*path);
      found->reached = *path;
      return found;
    }
  }
  // Found here through an element outside the tree, and not in the
  // machine's own directories: what works on this machine only.
  std::string found_here;
  std::string through;
  if (!in_machine_directories(name)) {
    for (int list : order) {
      SearchList& searched = lists_[static_cast<size_t>(list)];
      found_here = first_outside(searched, name);
      if (!found_here.empty()) {
        through = searched.through;
        break;
      }
    }
  }
  note_missing(requester.node->name, name, found_here, through);
  return std::nullopt;
}

// A file of the library's own name elsewhere in the tree, the first by
// name.
std::string LibrarySearch::stray_of(const std::string& library) {
  if (names_by_file_name_.empty()) {
    for (const auto& [name, node] : index_.nodes()) {
      std::vector<std::string>& names = names_by_file_name_[std::string(file_name_of(name))];
      if (names.size() < 2) names.push_back(name);
    }
  }
  const auto found = names_by_file_name_.find(file_name_of(library));
  if (found == names_by_file_name_.end()) return {};
  for (const std::string& name : found->second) {
    if (name != library) return name;
  }
  return {};
}

void LibrarySearch::note_missing(const std::string& file, const std::string& library, std::string found_here,
                                 std::string through) {
  MissingLibrary& missing = missing_[{library, file}];
  if (missing.library.empty()) {
    missing.file = file;
    missing.library = library;
    missing.stray = stray_of(library);
  }
  if (missing.found_here.empty()) {
    missing.found_here = std::move(found_here);
    missing.through = std::move(through);
  }
}

void LibrarySearch::load(Process& process, LoadedObject object, const std::string& name) {
  // The same file under another name is the object loaded already.
  if (const auto loaded = process.loaded.find(object.node); loaded != process.loaded.end()) {
    process.names.emplace(name, loaded->second);
    return;
  }
  const int index = static_cast<int>(process.objects.size());
  process.loaded.emplace(object.node, index);
  process.names.emplace(name, index);
  process.names.emplace(file_name_of(object.reached), index);
  const ElfDynamic& dynamic = dynamic_of(object.node);
  if (!dynamic.soname.empty()) process.names.emplace(dynamic.soname, index);
  object.rpath = list_of(object.node, object.reached, "RPATH");
  object.runpath = list_of(object.node, object.reached, "RUNPATH");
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
    const std::string origin(directory_of(name));
    std::set<std::string_view> seen;
    for (std::string_view element : split(*value, ':')) {
      if (!seen.insert(element).second) continue;
      const Placed& where = placed(element, origin, false);
      if (where.where != Placed::Where::outside) continue;
      outside_.push_back({name, runpath ? "RUNPATH" : "RPATH", std::string(element), where.place});
    }
  }
}

SearchResult LibrarySearch::run() {
  library_path_list();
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

std::optional<std::string_view> after_origin(std::string_view element) {
  const size_t length = token_length(element, 0, "ORIGIN");
  if (length == 0) return std::nullopt;
  return element.substr(length);
}

SearchResult search_libraries(const TreeFacts& tree, const SearchOptions& options) {
  return LibrarySearch(tree, options).run();
}

}  // namespace torvel::pack
