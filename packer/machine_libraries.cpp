/*
 * Turns the library names a tree leaves unanswered into real files below a root directory,
 * following their needs in turn. One Resolver does one resolution: it notes what the tree answers
 * itself, then seeds the search with program loaders, missing libraries and the names asked for by
 * option. A newly found file goes through carry, which queues it on pending_, and expand_pending
 * drains that queue by requesting what the queued objects need. The unwinder is asked for after
 * the first drain, since the C library may turn up only there, and a second drain follows. Names
 * that cannot be found gather in unfound, while an exceeded bound throws and ends the whole
 * resolution.
 */
#include "packer/machine_libraries.h"

#include <deque>
#include <map>
#include <set>
#include <string_view>

#include "packer/library_search.h"
#include "packer/loader_cache.h"
#include "packer/pack_error.h"
#include "packer/root_path.h"
#include "packer/split.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCLibrary = "libc.so.6";
constexpr std::string_view kUnwinder = "libgcc_s.so.1";
constexpr const char* kNeededPath = "a path, which the loader opens as it stands rather than searching for it";

std::vector<std::string> loader_default_directories(Architecture architecture) {
  const auto& directories = facts_of(architecture).default_directories;
  return {directories.begin(), directories.end()};
}

// "/libc.so.6" gives "/" rather than an empty string, so the root still counts as a directory; a
// path without a slash gives an empty view. The view points into `path` and must not outlive it.
std::string_view directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The slash is added only where it is missing: "/" and "libm.so.6" give "/libm.so.6", "/usr/lib"
// gives "/usr/lib/libm.so.6".
std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  return path + std::string(name);
}

// The element with a leading $ORIGIN or ${ORIGIN} put in for `origin`;
// nullopt when it has no such start.
std::optional<std::string> with_origin(std::string_view element, std::string_view origin) {
  const std::optional<std::string_view> rest = after_origin(element);
  // The rest is appended as it stands: "$ORIGIN/../x" with origin "/usr/lib" becomes
  // "/usr/lib/../x", with the ".." left in for the later walk below the root.
  if (!rest) return std::nullopt;
  return std::string(origin) + std::string(*rest);
}

// Whoever asks for a library, with the search path elements it brings:
// machine directories, absolute.
struct Requester {
  std::string name;                // needed_by
  std::vector<std::string> rpath;  // when it has no RUNPATH, for it and what it loads
  std::vector<std::string> runpath;
  // With a RUNPATH, even one naming no machine directory, no RPATH counts.
  bool has_runpath = false;
  // An index into requesters_; -1 ends the chain that search climbs.
  int parent = -1;  // whose RPATH follows its own
};

// One real file, however many names it is carried under. Its needs are therefore followed once,
// even when several names lead to it.
struct MachineObject {
  std::string inside;  // the real path inside the root
  ElfDynamic dynamic;
  // An index into requesters_, kept as a number because that vector grows while libraries are
  // carried.
  int requester = -1;  // the object as it asks for its own libraries
};

// A file the search reached, and what it holds.
struct Candidate {
  std::string reached;  // as the search named it: a machine library's $ORIGIN is its directory
  std::string inside;   // links resolved
  // Points into Resolver::facts_, a map whose entries stay in place as others are added, so it
  // holds for as long as the Resolver does.
  const FileFacts* facts = nullptr;
};

// Good for one run: the result is moved out at the end and the caches are never reset. The tree
// and the options are held by reference, and tree_nodes_ points into the tree, so both must
// outlive it.
class Resolver {
 public:
  // The loader cache is loaded here, so a failure to read it shows before any search begins. A
  // cache path given in the options is used as it stands; only the default one is placed below the
  // root.
  Resolver(const TreeFacts& tree, const MachineLibraryOptions& options)
      : tree_(tree),
        options_(options),
        cache_(load_loader_cache(
            options.loader_cache ? *options.loader_cache : on_this_machine(options.root, "/etc/ld.so.cache"),
            tree.architecture)),
        default_directories_(options.default_directories ? *options.default_directories
                                                         : loader_default_directories(tree.architecture)) {}

  MachineLibraries run();

 private:
  void note_tree();
  int tree_requester(const std::string& name);
  void take_program_loaders();
  void take_missing_libraries();
  void take_carried_by_option();
  void take_unwinder();
  void expand_pending();

  void request(const std::string& name, int requester, const std::string& needed_by, CarryReason reason);
  std::optional<Candidate> search(const std::string& name, int requester, std::string& passed_over);
  std::optional<Candidate> try_file(const std::string& path, std::string& passed_over);
  bool is_directory(const std::string& directory);
  const FileFacts& facts_of(const std::string& inside);
  void carry(const std::string& name, const Candidate& found, CarryReason reason, const std::string& needed_by,
             int parent);
  void list_carried(const std::string& name, size_t object, CarryReason reason, const std::string& needed_by);
  std::vector<std::string> machine_elements(const std::optional<std::string>& value, std::string_view origin) const;
  void count_probe();

  const TreeFacts& tree_;
  const MachineLibraryOptions& options_;
  LoaderCache cache_;
  std::vector<std::string> default_directories_;
  MachineLibraries result_;

  // The tree's ELF files by name, links left out. Being ordered, it also decides which program is
  // named as the first to ask for a loader.
  std::map<std::string, const TreeNode*, std::less<>> tree_nodes_;
  std::set<std::string, std::less<>> tree_answers_;  // names the tree's own objects find in the tree
  std::set<std::string, std::less<>> tree_loaders_;  // file names of program loaders the tree holds
  // Needs the tree does not answer, one entry per asking file and library; filled by note_tree and
  // read by take_missing_libraries.
  std::vector<MissingLibrary> missing_;
  // Stays -1 when the main file is not an ELF program; libraries asked for by option are then
  // searched without any RPATH or RUNPATH.
  int main_requester_ = -1;

  // Tree objects and machine objects share this one vector, and entries are only appended. Indices
  // therefore stay valid, while references may not survive a push_back.
  std::vector<Requester> requesters_;
  std::map<std::string, int, std::less<>> tree_requesters_;
  std::vector<MachineObject> objects_;
  // Keyed by the path with links resolved, so two links to one file meet in the same object.
  std::map<std::string, size_t, std::less<>> objects_by_file_;
  // The first object carried with a given soname keeps it; a later one with the same soname does
  // not replace it.
  std::map<std::string, size_t, std::less<>> objects_by_soname_;
  // The names already settled, which is what keeps a name from being listed twice. Names that were
  // not found are not entered, so each object asking for one gets its own unfound entry.
  std::set<std::string, std::less<>> carried_names_;
  // Taken from the front and filled at the back, which makes the closure breadth first.
  std::deque<size_t> pending_;
  std::optional<size_t> c_library_;  // the object carried as libc.so.6

  // Remembers absent directories as well as present ones, so a missing search directory costs one
  // probe however many libraries are looked for.
  std::map<std::string, bool, std::less<>> directories_;
  std::map<std::string, FileFacts, std::less<>> facts_;
  std::size_t probes_ = 0;
};

// Called before each look at the file system that a search makes, so the work stays bounded
// however long the search paths are. Exactly kMostLibraryProbes looks are allowed; the next one
// throws.
void Resolver::count_probe() {
  if (++probes_ > kMostLibraryProbes) {
    throw PackError(Failure::bad_input,
                    "the search for the libraries the tree needs from this machine looked for more than " +
                        std::to_string(kMostLibraryProbes) + " files: given up");
  }
}

// Must run before the other steps, which read the maps and sets filled here. A library counts as
// answered by the tree when a tree object bears it as soname, or when at least one tree object
// needs it and finds it.
void Resolver::note_tree() {
  for (const TreeNode& node : tree_.nodes) {
    if (node.link || node.facts.kind != FileKind::elf) continue;
    tree_nodes_.emplace(node.name, &node);
    if (!node.facts.elf.soname.empty()) tree_answers_.insert(node.facts.elf.soname);
    if (node.facts.elf.program_loader) tree_loaders_.emplace(file_name_of(node.name));
  }
  missing_ = search_libraries(tree_, {}).missing;
  // The pairs are views into missing_, which is complete by now and not changed afterwards.
  std::set<std::pair<std::string_view, std::string_view>> unanswered;  // file, library
  for (const MissingLibrary& missing : missing_) unanswered.emplace(missing.file, missing.library);
  for (const auto& [name, node] : tree_nodes_) {
    for (const std::string& needed : node->facts.elf.needed) {
      // Answered for one file is enough. If "bin/app" finds libz.so.1 in the tree and
      // "lib/plugin.so" does not, the name still lands in tree_answers_, and the plugin's need
      // stays in missing_ to be requested on its own.
      if (unanswered.count({name, needed}) == 0) tree_answers_.insert(needed);
    }
  }
  // The main program is registered before any other tree object, because tree_requester gives the
  // others main_requester_ as their parent.
  const auto main = tree_nodes_.find(tree_.main);
  if (main != tree_nodes_.end() && main->second->facts.elf.program) main_requester_ = tree_requester(tree_.main);
}

// The elements of a RUNPATH or RPATH that name machine directories: an
// absolute one as it stands, one starting with $ORIGIN from `origin` when
// there is one; others ($LIB, $PLATFORM, the working directory) are not
// followed.
std::vector<std::string> Resolver::machine_elements(const std::optional<std::string>& value,
                                                    std::string_view origin) const {
  // With origin "/usr/lib", the value "/opt/x:$ORIGIN/../y:lib" yields "/opt/x" and
  // "/usr/lib/../y"; the relative "lib" is dropped. An empty origin, as tree objects pass, drops
  // the $ORIGIN elements too, because they do not begin with a slash. An absent value yields no
  // elements.
  std::vector<std::string> elements;
  if (!value) return elements;
  for (std::string_view element : split(*value, ':')) {
    if (!origin.empty()) {
      if (auto expanded = with_origin(element, origin); expanded && expanded->find('$') == std::string::npos) {
        elements.push_back(std::move(*expanded));
        continue;
      }
    }
    if (element.starts_with("/") && element.find('$') == std::string_view::npos) elements.emplace_back(element);
  }
  return elements;
}

// A tree object asks as loaded by the main program: its RPATH, then the
// program's. What $ORIGIN reaches is the tree's, never the machine's.
int Resolver::tree_requester(const std::string& name) {
  // Registers each tree object once and afterwards returns the same index. `name` must be an ELF
  // file of the tree, since at() throws for anything else.
  if (const auto known = tree_requesters_.find(name); known != tree_requesters_.end()) return known->second;
  const ElfDynamic& dynamic = tree_nodes_.at(name)->facts.elf;
  Requester requester{name, {}, machine_elements(dynamic.runpath, {}), dynamic.runpath.has_value(), -1};
  if (!dynamic.runpath) requester.rpath = machine_elements(dynamic.rpath, {});
  // The main program gets no parent: it is the top of the chain, and naming itself would make the
  // climb in search endless.
  if (name != tree_.main) requester.parent = main_requester_;
  const int index = static_cast<int>(requesters_.size());
  requesters_.push_back(std::move(requester));
  tree_requesters_.emplace(name, index);
  return index;
}

// Only the first question about a directory reaches the file system and counts as a probe.
bool Resolver::is_directory(const std::string& directory) {
  const auto known = directories_.find(directory);
  if (known != directories_.end()) return known->second;
  count_probe();
  const bool exists = walk_below_root(options_.root, directory).end == RootPathEnd::directory;
  directories_.emplace(directory, exists);
  return exists;
}

// Keyed by the resolved path, so a file reached through several links is examined once. The
// returned reference stays valid while further files are added, which Candidate relies on.
const FileFacts& Resolver::facts_of(const std::string& inside) {
  const auto known = facts_.find(inside);
  if (known != facts_.end()) return known->second;
  return facts_.emplace(inside, examine_path(on_this_machine(options_.root, inside), false)).first->second;
}

// A library of this machine's kind at `path`, or nothing; what the loader
// passes over there is named in `passed_over`, for the message when no
// file is found at all.
std::optional<Candidate> Resolver::try_file(const std::string& path, std::string& passed_over) {
  count_probe();
  const RootPath walked = walk_below_root(options_.root, path);
  // Leaves `passed_over` untouched, so callers can tell "nothing there" from "something there, but
  // of the wrong kind".
  if (walked.end != RootPathEnd::file) return std::nullopt;
  const FileFacts& facts = facts_of(walked.inside);
  const bool of_the_tree = facts.kind == FileKind::elf && facts.elf.architecture == tree_.architecture;
  // Keeps the path as searched beside the resolved one: carry takes $ORIGIN from the first and
  // recognises a known file by the second.
  if (of_the_tree && facts.elf.loadable) return Candidate{path, walked.inside, &facts};
  // Only the first file passed over is kept, the one earliest in the search order.
  if (passed_over.empty()) {
    std::string note = facts.note.empty() ? "not an ELF file" : facts.note;
    if (of_the_tree) {
      note = "an ELF file the loader does not load";
    } else if (facts.kind == FileKind::elf) {
      // Qualified because the member function facts_of hides the namespace's function of that
      // name, which takes an architecture.
      note = "an ELF file for " + std::string(torvel::pack::facts_of(facts.elf.architecture).described);
    }
    passed_over = quote_name(path) + ", " + note;
  }
  return std::nullopt;
}

// Tries the RPATH chain, the requester's own RUNPATH, the cache and the default directories, and
// stops at the first file that fits. Requester -1 stands for no object at all and starts at the
// cache. The pointers in `order` lead into requesters_, so nothing may be registered while a
// search runs.
std::optional<Candidate> Resolver::search(const std::string& name, int requester, std::string& passed_over) {
  std::vector<const std::string*> order;
  const Requester* self = requester == -1 ? nullptr : &requesters_[static_cast<size_t>(requester)];
  if (self != nullptr && !self->has_runpath) {
    // Climbs from the asking object to the program. An ancestor with a RUNPATH adds nothing,
    // because its rpath was left empty when it was registered.
    for (int owner = requester; owner != -1; owner = requesters_[static_cast<size_t>(owner)].parent) {
      for (const std::string& element : requesters_[static_cast<size_t>(owner)].rpath) order.push_back(&element);
    }
  }
  if (self != nullptr) {
    for (const std::string& element : self->runpath) order.push_back(&element);
  }
  std::set<std::string_view> seen;
  for (const std::string* directory : order) {
    // A directory named twice along the chain is tried at its first place only, and an absent one
    // is skipped before a file probe is spent on it.
    if (!seen.insert(*directory).second || !is_directory(*directory)) continue;
    if (auto found = try_file(join_path(*directory, name), passed_over)) return found;
  }
  // The loader takes the first baseline entry of its kind, and when that
  // will not load goes on to its directories.
  if (const std::vector<std::string>& cached = cache_.paths_of(name); !cached.empty()) {
    // Only the first cached path is tried; the others listed for the name are not a fallback.
    if (auto found = try_file(cached.front(), passed_over)) return found;
  }
  for (const std::string& directory : default_directories_) {
    if (!is_directory(directory)) continue;
    if (auto found = try_file(join_path(directory, name), passed_over)) return found;
  }
  return std::nullopt;
}

// Every carried entry is added here, so the name set, the result and c_library_ stay in step. The
// object must already be in objects_, as its path is read from there.
void Resolver::list_carried(const std::string& name, size_t object, CarryReason reason, const std::string& needed_by) {
  carried_names_.insert(name);
  result_.carried.push_back({name, on_this_machine(options_.root, objects_[object].inside), reason, needed_by});
  // Recognised by the name it is carried under, not by its path or contents.
  if (name == kCLibrary) c_library_ = object;
}

// Lists a found file under `name` and, when the file is new, registers it as a requester and
// queues its own needs. The requester it is first found for becomes its parent for good; a later
// one asking for the same file does not alter the chain.
void Resolver::carry(const std::string& name, const Candidate& found, CarryReason reason, const std::string& needed_by,
                     int parent) {
  if (const auto known = objects_by_file_.find(found.inside); known != objects_by_file_.end()) {
    // The same file under a second name gets its own list entry but is not queued again, so its
    // needs are not followed twice.
    list_carried(name, known->second, reason, needed_by);
    return;
  }
  // Counts distinct files rather than names: 4096 are accepted, and the next new one throws.
  if (objects_.size() >= kMostMachineLibraries) {
    throw PackError(Failure::bad_input, "the tree needs more than " + std::to_string(kMostMachineLibraries) +
                                            " libraries from this machine: given up");
  }
  const ElfDynamic& dynamic = found.facts->elf;
  const std::string origin(directory_of(found.reached));
  Requester requester{found.inside, {}, machine_elements(dynamic.runpath, origin), dynamic.runpath.has_value(), parent};
  if (!dynamic.runpath) requester.rpath = machine_elements(dynamic.rpath, origin);
  requesters_.push_back(std::move(requester));
  // The size before the push_back below is the index the new object will get, so the map entries
  // must be made first.
  objects_by_file_.emplace(found.inside, objects_.size());
  if (!dynamic.soname.empty()) objects_by_soname_.emplace(dynamic.soname, objects_.size());
  objects_.push_back({found.inside, dynamic, static_cast<int>(requesters_.size() - 1)});
  pending_.push_back(objects_.size() - 1);
  list_carried(name, objects_.size() - 1, reason, needed_by);
}

// Settles one name by the cheapest means that applies: already carried, refused as a path, the
// soname of a carried object, and only then a search. Failure is recorded, not thrown, so one
// resolution can report all the names it misses.
void Resolver::request(const std::string& name, int requester, const std::string& needed_by, CarryReason reason) {
  if (carried_names_.count(name) != 0) return;
  if (name.find('/') != std::string::npos) {
    result_.unfound.push_back({name, needed_by, kNeededPath});
    return;
  }
  // A name another carried library gives itself is found loaded already;
  // in a process that has not loaded it, the carried name finds the file.
  if (const auto loaded = objects_by_soname_.find(name); loaded != objects_by_soname_.end()) {
    // For example, a file carried as "libz.so" with the soname "libz.so.1" answers a later request
    // for "libz.so.1" without a search.
    list_carried(name, loaded->second, reason, needed_by);
    return;
  }
  std::string passed_over;
  const std::optional<Candidate> found = search(name, requester, passed_over);
  if (!found) {
    std::string why = "not found in this machine's library search";
    if (!passed_over.empty()) why += "; passed over " + passed_over;
    result_.unfound.push_back({name, needed_by, std::move(why)});
    return;
  }
  // The asking object becomes the parent, so its RPATH also serves what this library needs in
  // turn.
  carry(name, *found, reason, needed_by, requester);
}

// Each program loader the tree's programs name, found on this machine.
void Resolver::take_program_loaders() {
  std::map<std::string, std::string> first_program;  // interpreter -> the first program naming it
  for (const auto& [name, node] : tree_nodes_) {
    // Keeps the first program for each interpreter path, and tree_nodes_ is ordered by name, so
    // the program named does not depend on the order of the nodes.
    if (!node->facts.elf.interpreter.empty()) first_program.emplace(node->facts.elf.interpreter, name);
  }
  for (const auto& [interpreter, program] : first_program) {
    const std::string name(file_name_of(interpreter));
    // Compared by file name alone: a tree file "lib/ld-linux-x86-64.so.2" answers
    // "/lib64/ld-linux-x86-64.so.2".
    if (tree_loaders_.count(name) != 0) continue;
    if (!interpreter.starts_with("/")) {
      result_.unfound.push_back(
          {interpreter, program, "a program loader named by a relative path, taken from the working directory"});
      continue;
    }
    std::string passed_over;
    // The interpreter is an exact path, so that one file is tried and no library search is made.
    const std::optional<Candidate> found = try_file(interpreter, passed_over);
    if (!found) {
      result_.unfound.push_back(
          {interpreter, program,
           passed_over.empty() ? "the program loader is not on this machine" : "the program loader is " + passed_over});
      continue;
    }
    // Two interpreter paths with the same file name would claim the same carried name; the first
    // in path order is kept.
    if (carried_names_.count(name) == 0) carry(name, *found, CarryReason::program_loader, program, -1);
  }
}

void Resolver::take_missing_libraries() {
  for (const MissingLibrary& missing : missing_) {
    if (missing.library.find('/') != std::string::npos) {
      result_.unfound.push_back({missing.library, missing.file, kNeededPath});
      continue;
    }
    // tree_answers_ is not consulted here: this particular file does not find the library, even if
    // another tree object finds one of that name.
    request(missing.library, tree_requester(missing.file), missing.file, CarryReason::needed);
  }
}

void Resolver::take_carried_by_option() {
  for (const std::string& asked : options_.carry) {
    if (asked.find('/') == std::string::npos) {
      // A name the tree already answers is passed by without an entry, carried or unfound.
      // Otherwise the search starts from the main program, as its dlopen would.
      if (tree_answers_.count(asked) == 0) request(asked, main_requester_, "--carry", CarryReason::carry_option);
      continue;
    }
    if (!asked.starts_with("/")) {
      result_.unfound.push_back({asked, "--carry", "a relative path: the machine's paths are given from its root"});
      continue;
    }
    std::string passed_over;
    const std::optional<Candidate> found = try_file(asked, passed_over);
    if (!found) {
      result_.unfound.push_back(
          {asked, "--carry", passed_over.empty() ? "not a file on this machine" : "it is " + passed_over});
      continue;
    }
    const std::string& soname = found->facts->elf.soname;
    // Listed under the soname when there is one, so a later need for that name counts as settled:
    // "/opt/x/libfoo.so" with soname "libfoo.so.1" is carried as "libfoo.so.1".
    const std::string name = soname.empty() ? std::string(file_name_of(asked)) : soname;
    if (carried_names_.count(name) == 0) carry(name, *found, CarryReason::carry_option, "--carry", main_requester_);
  }
}

// The C library loads the unwinder by name when a thread is cancelled or
// unwinds: wherever it is carried, so is that.
void Resolver::take_unwinder() {
  const std::string unwinder(kUnwinder);
  // Nothing to do when no machine C library is carried, or when the unwinder is already carried or
  // answered by the tree.
  if (!c_library_ || carried_names_.count(unwinder) != 0 || tree_answers_.count(unwinder) != 0) return;
  // Copied: carrying grows the objects.
  const MachineObject c_library = objects_[*c_library_];
  // Searched from the C library's own requester, so its search path applies and it is named as the
  // one asking.
  request(unwinder, c_library.requester, c_library.inside, CarryReason::c_library);
}

// Requests made in the loop may append to the queue. It still ends, even when two libraries need
// each other, because a real file is queued once.
void Resolver::expand_pending() {
  while (!pending_.empty()) {
    const size_t index = pending_.front();
    pending_.pop_front();
    // Copied: carrying grows the objects.
    const MachineObject object = objects_[index];
    for (const std::string& needed : object.dynamic.needed) {
      // The tree's own copy takes precedence: a machine library needing this name does not bring
      // in the machine's.
      if (tree_answers_.count(needed) != 0) continue;
      request(needed, object.requester, object.inside, CarryReason::needed);
    }
  }
}

MachineLibraries Resolver::run() {
  note_tree();
  // Loaders come first, so when a library later needs the loader by its file name, that name is
  // already carried.
  take_program_loaders();
  take_missing_libraries();
  take_carried_by_option();
  expand_pending();
  take_unwinder();
  // The unwinder may just have been queued, and its own needs must be followed as well.
  expand_pending();
  return std::move(result_);
}

}  // namespace

MachineLibraries resolve_machine_libraries(const TreeFacts& tree, const MachineLibraryOptions& options) {
  return Resolver(tree, options).run();
}

// The option is shown bare because it is not a file name, while names from the tree or the machine
// are quoted.
std::string describe(const UnfoundLibrary& unfound) {
  return quote_name(unfound.name) + " for " +
         (unfound.needed_by == "--carry" ? unfound.needed_by : quote_name(unfound.needed_by)) + ": " + unfound.why;
}

}  // namespace torvel::pack
