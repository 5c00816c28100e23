/*
 * Walks an application directory and builds the ordered list of entries to pack, with warnings and
 * the facts about what the files need. scan_source_tree first settles the main program through
 * check_main, because scan_directory has to know its name to skip it; the other entries are then
 * collected recursively, sorted, and the main program is put in front. Both paths make their
 * entries with make_source_entry, which refuses what cannot be stored. The helpers share one Scan,
 * whose tree they fill as they go. find_needs comes last, since it reads the finished entries.
 */
#include "packer/source_tree.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "packer/entry_times.h"
#include "packer/locate_block.h"
#include "packer/main_link.h"
#include "packer/main_program.h"
#include "packer/pack_error.h"
#include "packer/tree_facts.h"
#include "payload/block_format.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// The options are held by reference and must outlive the scan. main_name, output_name and
// output_temporary have to be set before scan_directory runs, as it compares every name it does
// not exclude with them.
struct Scan {
  fs::path root;
  const ScanOptions& options;
  std::string main_name;
  SourceTree tree;
  std::string output_name;       // the output's name below root, or empty
  std::string output_temporary;  // its temporary files' names before their 6 random characters
};

std::string describe_special(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "neither a regular file nor a symbolic link";
}

struct stat stat_without_following(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) throw_open_error("couldn't examine " + quote_name(path.native()), errno);
  return status;
}

void check_field_length(const std::string& what, const std::string& value, const fs::path& path) {
  if (value.empty()) throw PackError(Failure::bad_input, quote_name(path.native()) + " has an empty " + what);
  if (value.size() > kMaxEntryFieldLength) {
    throw PackError(Failure::bad_input, quote_name(path.native()) + ": " + what + " of " +
                    std::to_string(value.size()) + " bytes is longer than " + std::to_string(kMaxEntryFieldLength));
  }
}

// Opening now, not halfway through compressing, reports an unreadable
// file before any time is spent.
void check_readable(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the path has become a link since its status was read, and
  // O_NONBLOCK keeps it from waiting if a FIFO has taken its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_open_error("couldn't read " + quote_name(path.native()), errno);
  ::close(fd);
}

// The output's name below the directory, when it lies there; empty when
// not. Resolved through links, as the scan walks the real directories.
std::string output_name_below(const fs::path& directory, const fs::path& output) {
  if (output.empty()) return {};
  std::error_code error;
  const fs::path root = fs::canonical(directory, error);
  if (error) return {};
  // weakly_canonical accepts a path whose last parts do not exist yet, as an output about to be
  // written may not.
  const fs::path target = fs::weakly_canonical(fs::absolute(output), error);
  if (error) return {};
  const fs::path relative = target.lexically_relative(root);
  // For the directory /srv/app, the output /srv/app/out/tool gives "out/tool". /srv/tool gives
  // "../tool" and the directory itself gives ".", and both count as not below it.
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return {};
  return relative.generic_string();
}

// What the temporary files of a build writing the output are named up to
// their 6 random characters (output_file.cpp): ".NAME." beside it.
std::string temporary_prefix(const std::string& output_name) {
  if (output_name.empty()) return {};
  const size_t own = output_name.rfind('/') + 1;  // 0 without a "/"
  // The dot goes before the file's own name, not before the path: "out/tool" gives "out/.tool.",
  // and "tool" gives ".tool.".
  return output_name.substr(0, own) + "." + output_name.substr(own) + ".";
}

// The output itself, or a temporary file of a build writing it.
bool is_output(const Scan& scan, const std::string& name) {
  // With no output name the prefix is empty too, and the test below would then match any name of
  // six characters.
  if (scan.output_name.empty()) return false;
  return name == scan.output_name ||
         (name.size() == scan.output_temporary.size() + 6 && name.starts_with(scan.output_temporary));
}

bool is_excluded(const Scan& scan, const std::string& name) {
  return std::any_of(scan.options.excludes.begin(), scan.options.excludes.end(),
                     [&](const std::string& pattern) { return matches_exclude(pattern, name); });
}


// Whether a relative link target, taken from the link's own directory,
// climbs above the application directory.
bool leaves_directory(const std::string& name, const std::string& target) {
  // Starts at the depth of the link's directory: "a/b/link" starts at 2, so "../../x" goes 1, 0, 1
  // and stays inside, while "../../../x" reaches -1 and leaves. The count is purely textual and
  // looks through no links. An absolute target would be counted as a relative one, so warn_about
  // tests for that first.
  int depth = static_cast<int>(std::count(name.begin(), name.end(), '/'));
  size_t start = 0;
  while (start <= target.size()) {
    const size_t end = std::min(target.find('/', start), target.size());
    const std::string_view component = std::string_view(target).substr(start, end - start);
    if (component == "..") {
      // Tested at each step, not at the end: a target that climbs out and comes back in by name
      // has still left the directory.
      if (--depth < 0) return true;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    // After the last component end equals the size, so start passes it and the loop stops; a
    // trailing "/" just gives one more empty component, which is ignored.
    start = end + 1;
  }
  return false;
}

// setuid, setgid and sticky bits: a launcher makes files with their read,
// write and execute bits only, and directories with 0700.
void warn_about_mode_bits(Scan& scan, const std::string& shown, const struct stat& status) {
  for (const auto& [bit, what] : {std::pair{S_ISUID, "setuid"}, {S_ISGID, "setgid"}, {S_ISVTX, "sticky"}}) {
    if ((status.st_mode & bit) != 0) {
      scan.tree.warnings.push_back(std::string(S_ISDIR(status.st_mode) ? "directory " : "") + shown + " has its " +
                                   what + " bit set, which is not kept");
    }
  }
}

// What a launcher will not reproduce as it is here: said, not refused.
void warn_about(Scan& scan, const SourceEntry& entry, const struct stat& status) {
  const std::string shown = quote_name(entry.name);
  if (entry.kind == EntryKind::symlink) {
    const std::string target = quote_name(entry.link_target);
    if (entry.link_target.starts_with("/")) {
      scan.tree.warnings.push_back("link " + shown + " points to the absolute path " + target +
                                   ", outside the application, wherever it runs");
    } else if (leaves_directory(entry.name, entry.link_target)) {
      scan.tree.warnings.push_back("link " + shown + " -> " + target + " leaves the application directory");
    } else {
      std::error_code error;
      // exists follows the whole chain, so a link to another link that leads nowhere is reported
      // too. The error argument keeps a failed lookup from throwing.
      if (!fs::exists(entry.source, error)) {
        scan.tree.warnings.push_back("link " + shown + " -> " + target + " dangles: nothing is there");
      }
    }
    return;
  }
  warn_about_mode_bits(scan, shown, status);
}

// The path is where the directory lies on disk, and the prefix is its name in the tree with a
// trailing "/", empty at the top. Entries are appended in whatever order the directory yields
// them; scan_source_tree sorts them afterwards.
void scan_directory(Scan& scan, const fs::path& path, const std::string& prefix) {
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) throw_open_error("couldn't read the directory " + quote_name(path.native()), error.value());
  bool empty = true;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // Set before the exclusions, so a directory whose content is all excluded is not reported as
    // empty.
    empty = false;
    const fs::path child = it->path();
    const std::string name = prefix + child.filename().native();
    // Comes before the status is read: an excluded socket or unreadable file does not stop the
    // scan, and an excluded directory is not entered, which leaves out everything below it.
    if (is_excluded(scan, name)) continue;
    if (is_output(scan, name)) {
      scan.tree.left_out.push_back(name);
      continue;
    }
    const struct stat status = stat_without_following(child);
    // The status is the link's own, so a link to a directory is stored as a link and not walked,
    // and link cycles cannot trap the recursion.
    if (S_ISDIR(status.st_mode)) {
      warn_about_mode_bits(scan, quote_name(name), status);
      scan_directory(scan, child, name + "/");
    } else if (name != scan.main_name) {
      // The main program does not get here, because scan_source_tree adds it itself and it would
      // otherwise be stored twice. Special files are refused inside make_source_entry.
      scan.tree.entries.push_back(make_source_entry(name, child, status));
      warn_about(scan, scan.tree.entries.back(), status);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // without this test a half-read directory would pass as complete.
  if (error) throw_system_error("couldn't read the directory " + quote_name(path.native()), error.value());
  // An empty prefix means the top directory, which gets no warning.
  if (empty && !prefix.empty()) {
    scan.tree.warnings.push_back("empty directory " + quote_name(path.native()) +
                                 " is left out: a packed file holds only files and links");
  }
}

// A file the kernel could start, or a refusal. A script's interpreter may
// exist only where the launcher runs: its absence here is a warning.
void check_program(Scan& scan, const fs::path& path, const std::string& shown) {
  const MappedFile file(path);
  const ProgramVerdict verdict = judge_program(file.bytes());
  if (verdict.refusal) throw PackError(Failure::bad_input, "--main " + shown + " " + *verdict.refusal);
  // The script interpreter goes first; for a program without one, the interpreter named in the
  // program itself is recorded. The checks after the early return concern only the first kind.
  scan.tree.main_interpreter = verdict.interpreter.empty() ? verdict.program_interpreter : verdict.interpreter;
  scan.tree.main_architecture = verdict.architecture;
  if (verdict.interpreter.empty()) return;
  const std::string interpreter = quote_name(verdict.interpreter);
  if (!verdict.interpreter.starts_with("/")) {
    scan.tree.warnings.push_back("main program " + shown + " names the interpreter " + interpreter +
                                 " by a relative path, which the kernel takes from the working directory");
  } else if (::access(verdict.interpreter.c_str(), F_OK) != 0) {
    scan.tree.warnings.push_back("main program " + shown + " names the interpreter " + interpreter +
                                 ", which is not on this machine: it must be where the launcher runs");
  }
}

// Whether `name` or a directory it lies in is excluded.
bool is_excluded_with_parents(const Scan& scan, const std::string& name) {
  // For "a/b/c" this tests "a", "a/b" and then the full name. check_main needs it after following
  // a link, because the name it lands on was not walked component by component.
  for (size_t end = name.find('/'); end != std::string::npos; end = name.find('/', end + 1)) {
    if (is_excluded(scan, name.substr(0, end))) return true;
  }
  return is_excluded(scan, name);
}

// The main program's name as stored: relative, inside the directory, never
// through a linked directory, and a regular executable file. A link named
// as the main program stands for the file it leads to inside the tree,
// which is then the one stored first; the link is stored as any other.
std::string check_main(Scan& scan) {
  const fs::path& main = scan.options.main;
  const std::string shown = quote_name(main.native());
  if (main.empty()) {
    throw PackError(Failure::usage, "--main is missing: name the program to run, relative to the directory");
  }
  if (main.is_absolute()) {
    throw PackError(Failure::usage, "--main " + shown + " is absolute; give its path relative to the directory");
  }
  // Normalising first lets harmless detours through: "bin/../app" becomes "app", while
  // "bin/../../app" becomes "../app" and is refused.
  const fs::path normal = main.lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") {
    throw PackError(Failure::usage,
                    "--main " + shown + " lies outside the directory " + quote_name(scan.root.native()));
  }
  std::vector<std::string> components;
  for (const fs::path& component : normal) {
    if (!component.empty()) components.push_back(component.native());  // a trailing "/" leaves one empty
  }
  fs::path walked = scan.root;
  std::string name;
  struct stat status;
  // At least one component is left, since an empty path and "." were refused above, so status is
  // set by the time it is read below. After the loop it describes the last component, unfollowed.
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    walked /= components[i];
    name += (i == 0 ? "" : "/") + components[i];
    if (::lstat(walked.c_str(), &status) != 0) {
      throw_open_error("--main " + shown + ": couldn't find " + quote_name(walked.native()), errno);
    }
    // The scan stores a linked directory as a link and does not descend into it, so a name through
    // one would match no scanned entry.
    if (S_ISLNK(status.st_mode) && !last) {
      throw PackError(Failure::bad_input, "--main " + shown + " goes through the symbolic link " +
                      quote_name(walked.native()) + "; name the file it points to");
    }
    // Tested for each leading part as well as the full name, because excluding a directory also
    // excludes the program inside it.
    if (is_excluded(scan, name)) throw PackError(Failure::usage, "--main " + shown + " is excluded by --exclude");
    if (!last && !S_ISDIR(status.st_mode)) {
      throw PackError(Failure::no_input,
                      "--main " + shown + ": " + quote_name(walked.native()) + " is not a directory");
    }
  }
  if (S_ISLNK(status.st_mode)) {
    // From here on name, walked and status all describe the file the link leads to, so the checks
    // below judge that file and its name is the one returned. The link keeps its own name and is
    // picked up by scan_directory.
    name = follow_main_link(scan.root, name, shown);
    walked = scan.root / name;
    status = stat_without_following(walked);
    if (is_excluded_with_parents(scan, name)) {
      throw PackError(Failure::usage, "--main " + shown + " leads to " + quote_name(name) + ", which is excluded by --exclude");
    }
  }
  if (!S_ISREG(status.st_mode)) throw PackError(Failure::bad_input, "--main " + shown + " is not a regular file");
  // The owner's execute bit decides, the same bit make_source_entry records as executable.
  if ((status.st_mode & S_IXUSR) == 0) {
    throw PackError(Failure::bad_input, "--main " + shown + " is not executable (chmod u+x " + walked.native() + ")");
  }
  check_program(scan, walked, shown);
  return name;
}

// What the entries ask of the machine, read from the files as they are
// now; the link and file checks above have already had their say.
void find_needs(Scan& scan, const fs::path& directory) {
  TreeFacts facts;
  facts.main = scan.tree.entries.front().name;
  for (const SourceEntry& entry : scan.tree.entries) {
    // One node is made per entry, in the same order, which later code may use to pair them by
    // index. A link gets no facts of its own, only its target.
    TreeNode node{entry.name, entry.kind == EntryKind::symlink, entry.link_target, {}};
    if (!node.link) node.facts = examine_path(entry.source, entry.executable);
    facts.nodes.push_back(std::move(node));
  }
  settle_architecture(facts);
  scan.tree.needs = find_machine_needs(facts, {.library_path = scan.options.library_path, .tree_root = directory});
  scan.tree.warnings.insert(scan.tree.warnings.end(), scan.tree.needs.warnings.begin(), scan.tree.needs.warnings.end());
  // The facts are moved away last, because the search for needs above still reads them.
  scan.tree.facts = std::move(facts);
}

}  // namespace

// The status decides the kind, so it must come from lstat if links are to be stored as links; one
// from stat describes the file behind the link.
SourceEntry make_source_entry(const std::string& name, const fs::path& path, const struct stat& status) {
  SourceEntry entry;
  entry.name = name;
  entry.source = path;
  entry.modified = recorded_time(status.st_mtim);
  check_field_length("name", name, path);
  if (S_ISLNK(status.st_mode)) {
    entry.kind = EntryKind::symlink;
    std::error_code error;
    entry.link_target = fs::read_symlink(path, error).native();
    // Tested before the length check: a failed read yields an empty target, which would otherwise
    // be reported as an empty link target instead of the real error.
    if (error) throw_open_error("couldn't read the link " + quote_name(path.native()), error.value());
    check_field_length("link target", entry.link_target, path);
  } else if (S_ISREG(status.st_mode)) {
    entry.kind = EntryKind::file;
    entry.executable = (status.st_mode & S_IXUSR) != 0;
    entry.size = static_cast<std::uint64_t>(status.st_size);
    check_readable(path);
  } else {
    throw PackError(Failure::bad_input, quote_name(path.native()) + " is " + describe_special(status.st_mode) +
                    "; only regular files and symbolic links can be packed");
  }
  return entry;
}

bool matches_exclude(const std::string& pattern, const std::string& name) {
  // The slash is looked for in the pattern as given, so "build/" is a whole-path pattern: it
  // becomes "build" and matches at the top, but not "src/build".
  if (pattern.find('/') != std::string::npos) {
    std::string whole = pattern;
    while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    if (whole.starts_with("/")) whole.erase(0, 1);
    return ::fnmatch(whole.c_str(), name.c_str(), FNM_PATHNAME) == 0;
  }
  const size_t slash = name.rfind('/');
  const std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
  return ::fnmatch(pattern.c_str(), own.c_str(), 0) == 0;
}

SourceTree scan_source_tree(const fs::path& directory, const ScanOptions& options) {
  Scan scan{directory, options, {}, {}, output_name_below(directory, options.output), {}};
  // Derived from output_name, so it can be filled in only once the scan has been built.
  scan.output_temporary = temporary_prefix(scan.output_name);
  struct stat status;
  // stat, not lstat, so the application directory may itself be named through a link.
  if (::stat(directory.c_str(), &status) != 0) {
    throw_open_error("couldn't open the directory " + quote_name(directory.native()), errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    throw PackError(Failure::bad_input, quote_name(directory.native()) + " is not a directory");
  }
  scan.main_name = check_main(scan);
  // Without this refusal the main program would be taken for the output and yet still be put in
  // front of the entries.
  if (is_output(scan, scan.main_name)) {
    throw PackError(Failure::usage,
                    "--main " + quote_name(options.main.native()) + " is the output file; write the output elsewhere");
  }
  const fs::path main_path = directory / scan.main_name;
  scan_directory(scan, directory, "");
  // Sorted before the main program is inserted, since sorting afterwards would move it from the
  // front. Names are compared byte by byte, independent of locale.
  std::sort(scan.tree.entries.begin(), scan.tree.entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });
  const struct stat main_status = stat_without_following(main_path);
  scan.tree.entries.insert(scan.tree.entries.begin(), make_source_entry(scan.main_name, main_path, main_status));
  warn_about(scan, scan.tree.entries.front(), main_status);
  // Needs the main program in front, because find_needs takes the first entry as the main one.
  find_needs(scan, directory);
  // A member of a local is not moved on return by itself, so without std::move the whole tree
  // would be copied.
  return std::move(scan.tree);
}

}  // namespace torvel::pack
