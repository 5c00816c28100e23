/*
 * Works out what a tree of files still requires of the machine that runs it, and words the
 * findings as a report and a one-line summary. find_machine_needs fills a MachineNeeds in stages
 * whose order matters: interpreters are read from the nodes, libraries and outside search paths
 * come from search_libraries, and then the versions and warnings are derived from those. The
 * formatting functions only read the finished result. Version names are compared as lists of
 * numbers, so that the newest one required can be picked for each library and family.
 */
#include "packer/machine_needs.h"

#include <fmt/core.h>

#include <algorithm>

#include "packer/escape.h"
#include "packer/pack_error.h"

namespace torvel::pack {

namespace {

// The version families reported, with what a machine lacking the version
// lacks: the C library's, and the C++ library's.
struct VersionFamily {
  // Includes the underscore, so that what follows it in a version name is only digits and dots,
  // and "GLIBC_" does not match "GLIBCXX_3.4".
  std::string_view prefix;
  std::string_view library_kind;
};
// An entry's position here is part of the key in take_versions, so the order of this table is also
// the order in which one library's families are reported.
constexpr VersionFamily kVersionFamilies[] = {
    {"GLIBC_", "C library"},
    {"GLIBCXX_", "C++ library"},
    {"CXXABI_", "C++ library"},
};

// The most digits a version component may have: more is no version name.
constexpr size_t kLongestVersionComponent = 9;

// Names come from the tree and may hold any bytes, so they are escaped before going into a line of
// output.
std::string shown(std::string_view name) { return escape_bytes(name); }

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + shown(name);
  return text;
}

// Splits the part behind the prefix into its numbers: "GLIBC_2.34" gives {2, 34}. A name that is
// not purely numeric gives nullopt, as do "GLIBC_PRIVATE", the bare prefix and "GLIBC_2.", whose
// last component is empty.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view prefix, std::string_view name) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  std::string_view rest = name.substr(prefix.size());
  for (;;) {
    // Without a further dot, find returns npos; clamping it to the size makes the remainder the
    // last component and ends the loop below.
    const size_t dot = std::min(rest.find('.'), rest.size());
    const std::string_view component = rest.substr(0, dot);
    // The length is checked before the digits are added up: at most nine of them, so the value
    // stays below 1000000000 and cannot overflow.
    if (component.empty() || component.size() > kLongestVersionComponent ||
        !std::all_of(component.begin(), component.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char c : component) number = number * 10 + static_cast<std::uint64_t>(c - '0');
    numbers.push_back(number);
    if (dot == rest.size()) return numbers;
    rest = rest.substr(dot + 1);
  }
}

std::string describe_place(ElementPlace place) {
  switch (place) {
    case ElementPlace::absolute: return "an absolute path, outside the tree wherever it runs";
    case ElementPlace::climbs_out: return "climbs out of the tree";
    case ElementPlace::leaves_through_link: return "leads out of the tree through a link to an absolute path";
    case ElementPlace::working_directory: return "relative, so taken from the working directory, outside the tree";
    case ElementPlace::machine_dependent: return "names $LIB or $PLATFORM, which the machine fills in: not followed";
  }
  return {};
}

// Elements the machine fills in are not followed, but need not lead out.
bool warned_about(ElementPlace place) { return place != ElementPlace::machine_dependent; }

std::string meaning_of(const VersionFamily& family, const std::string& library, const std::string& version) {
  return fmt::format("needs {} or newer from the machine's {}: distributions older than that {} cannot run it",
                     shown(version), shown(library), family.library_kind);
}

// The loader the packer carried, or the main program when it is a program
// loader (is_program_loader), else empty.
std::string carried_loader(const TreeFacts& tree) {
  // A loader the packer carried takes precedence over a main program that is itself a loader.
  if (!tree.loader.empty()) return tree.loader;
  for (const TreeNode& node : tree.nodes) {
    if (node.name != tree.main || node.link || node.facts.kind != FileKind::elf) continue;
    if (node.facts.elf.program_loader) return node.name;
  }
  return {};
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Sorts the files by how they are started: programs whose loader the tree carries, programs that
// need the machine's, and scripts. Files that could not be read are noted, since their needs stay
// unknown. Links are skipped, so a file is not counted again under a link's name.
void take_interpreters(const TreeFacts& tree, MachineNeeds& needs) {
  needs.carried_loader = carried_loader(tree);
  // Tells the two kinds of carried loader apart for the report: true for one the packer carried,
  // false when the main program plays that part or there is none.
  needs.loader_written_in = !tree.loader.empty();
  for (const TreeNode& node : tree.nodes) {
    if (node.link) continue;
    if (node.facts.kind == FileKind::elf && !node.facts.elf.interpreter.empty()) {
      const std::string& interpreter = node.facts.elf.interpreter;
      // Only the file names are compared, since the directories differ by nature:
      // "/lib64/ld-linux-x86-64.so.2" matches a carried "lib/ld-linux-x86-64.so.2".
      const bool carried =
          !needs.carried_loader.empty() && file_name_of(interpreter) == file_name_of(needs.carried_loader);
      (carried ? needs.carried_interpreters : needs.program_interpreters)[interpreter].insert(node.name);
    } else if (node.facts.kind == FileKind::script) {
      needs.script_interpreters[node.facts.interpreter].insert(node.name);
    } else if (node.facts.kind == FileKind::foreign_elf || node.facts.kind == FileKind::unread) {
      needs.unread.push_back({node.name, node.facts.note});
    }
  }
}

// For each library a file needs from the machine, the newest version of
// each family the file requires of it.
void take_versions(const TreeFacts& tree, MachineNeeds& needs) {
  // Needs needs.libraries filled beforehand. The pairs limit the versions to libraries this very
  // file takes from the machine; what it requires of a library found in the tree says nothing
  // about the machine.
  std::set<std::pair<std::string, std::string>> missing;  // file, library
  for (const auto& [library, files] : needs.libraries) {
    for (const MissingLibrary& file : files) missing.emplace(file.file, library);
  }
  std::map<std::pair<std::string, size_t>, NewestVersion> newest;  // library, family
  for (const TreeNode& node : tree.nodes) {
    if (node.link || node.facts.kind != FileKind::elf) continue;
    for (const VersionNeed& need : node.facts.elf.version_needs) {
      if (missing.count({node.name, need.library}) == 0) continue;
      for (size_t family = 0; family < std::size(kVersionFamilies); ++family) {
        const std::string_view prefix = kVersionFamilies[family].prefix;
        // Checked before the map is touched, so that a name outside the family leaves no empty
        // entry behind.
        if (!version_numbers(prefix, need.version)) continue;
        NewestVersion& kept = newest[{need.library, family}];
        // An empty version marks an entry just created, which any version beats. Otherwise both
        // names have parsed under this prefix, so the comparison holds a value.
        const int order = kept.version.empty() ? 1 : *compare_versions(prefix, need.version, kept.version);
        // A newer version starts over with an empty file set, and an equal one only adds its file.
        // With a needing GLIBC_2.17, b GLIBC_2.34 and c GLIBC_2.34, the entry ends as GLIBC_2.34
        // for b and c.
        if (order > 0) kept = {need.library, need.version, {}, meaning_of(kVersionFamilies[family], need.library, need.version)};
        if (order >= 0) kept.files.insert(node.name);
      }
    }
  }
  // Comes out ordered by library and then by family, whatever order the nodes were in.
  for (auto& [key, version] : newest) needs.versions.push_back(std::move(version));
}

// A library the tree holds where the loader does not look: what runs may
// take the machine's copy, or none, though the right one was packed.
std::string stray_warning(const std::string& library, const MissingLibrary& missing) {
  std::string warning =
      fmt::format("{} needs {}, which the loader would not find in the tree: the tree holds it at {}, where the "
                  "loader does not look for it",
                  quote_name(missing.file), quote_name(library), quote_name(missing.stray));
  // Added only when the search on this machine turned up a copy outside the tree, the one that
  // would be used here in place of the packed file.
  if (!missing.found_here.empty()) {
    warning += fmt::format("; this machine finds it only at {}, through {}, outside the tree",
                           quote_name(missing.found_here), missing.through);
  }
  return warning;
}

// Reads the outside elements and the missing libraries, so both must be in place. The warnings are
// a selection: what they leave out is still listed in the report.
void take_warnings(MachineNeeds& needs) {
  for (const OutsideElement& outside : needs.outside) {
    if (!warned_about(outside.place)) continue;
    needs.warnings.push_back(fmt::format("{} has the {} {}: {}", quote_name(outside.file), outside.tag,
                                         quote_name(outside.element), describe_place(outside.place)));
  }
  for (const auto& [library, files] : needs.libraries) {
    for (const MissingLibrary& missing : files) {
      // A stray copy takes precedence, and its warning already mentions the machine's copy, so a
      // missing library gives at most one warning per file.
      if (!missing.stray.empty()) {
        needs.warnings.push_back(stray_warning(library, missing));
        continue;
      }
      // A library found neither astray in the tree nor on this machine gets no warning; it remains
      // in needs.libraries.
      if (missing.found_here.empty()) continue;
      needs.warnings.push_back(fmt::format(
          "{} needs {}, which this machine finds only at {}, through {}, outside the tree: copy it into the tree",
          quote_name(missing.file), quote_name(library), quote_name(missing.found_here), missing.through));
    }
  }
}

}  // namespace

// Compares number by number, so GLIBC_2.9 is older than GLIBC_2.34, which a comparison as text
// would turn around. The result is -1, 0 or 1, or nullopt when either name is not a version under
// this prefix.
std::optional<int> compare_versions(std::string_view prefix, std::string_view a, std::string_view b) {
  auto left = version_numbers(prefix, a);
  auto right = version_numbers(prefix, b);
  if (!left || !right) return std::nullopt;
  const size_t length = std::max(left->size(), right->size());
  // The shorter list is filled up with zeros: 2.3 against 2.3.4 compares {2, 3, 0} with {2, 3, 4}
  // and is older, while 2.3 and 2.3.0 are equal.
  left->resize(length);
  right->resize(length);
  if (*left == *right) return 0;
  return *left < *right ? -1 : 1;
}

MachineNeeds find_machine_needs(const TreeFacts& tree, const SearchOptions& options) {
  MachineNeeds needs;
  take_interpreters(tree, needs);
  // Sorted by name so that the report does not depend on the order of the tree's nodes.
  std::sort(needs.unread.begin(), needs.unread.end(),
            [](const UnreadFile& a, const UnreadFile& b) { return a.name < b.name; });
  SearchResult search = search_libraries(tree, options);
  // The map entry is found or made from the library name before push_back moves the element away,
  // so the name is still whole when it is used as the key.
  for (MissingLibrary& missing : search.missing) needs.libraries[missing.library].push_back(std::move(missing));
  needs.outside = std::move(search.outside);
  take_versions(tree, needs);
  take_warnings(needs);
  return needs;
}

// A heading appears only when its section has entries, while the summary is added in any case as
// the last line. A tree that needs nothing therefore still gives one line.
std::vector<std::string> format_needs_report(const MachineNeeds& needs) {
  std::vector<std::string> lines;
  if (!needs.program_interpreters.empty() || !needs.script_interpreters.empty()) {
    lines.push_back("interpreters:");
    for (const auto& [interpreter, files] : needs.program_interpreters) {
      lines.push_back(fmt::format("  {}  (PT_INTERP) for {}", shown(interpreter), joined(files)));
    }
    for (const auto& [interpreter, files] : needs.script_interpreters) {
      lines.push_back(fmt::format("  {}  (\"#!\") for {}", shown(interpreter), joined(files)));
    }
  }
  if (!needs.carried_interpreters.empty()) lines.push_back("interpreters the tree carries:");
  for (const auto& [interpreter, files] : needs.carried_interpreters) {
    // The two cases promise different things: a loader written into the programs serves them
    // however they are started, whereas a main program acting as loader helps only those it runs
    // itself.
    if (needs.loader_written_in) {
      lines.push_back(fmt::format("  {}  (PT_INTERP) for {}: the carried {} is written in its place as they are unpacked",
                                  shown(interpreter), joined(files), shown(needs.carried_loader)));
      continue;
    }
    lines.push_back(fmt::format("  {}  (PT_INTERP) for {}: the main program {} stands in for it when it runs them; "
                                "a program started directly needs the machine's",
                                shown(interpreter), joined(files), shown(needs.carried_loader)));
  }
  if (!needs.libraries.empty()) lines.push_back("libraries not in the tree:");
  for (const auto& [library, missing] : needs.libraries) {
    // The files missing one library share a single line. Where it was found, on the machine or
    // astray in the tree, is taken from the first file that has such a place, even if others
    // differ.
    std::set<std::string> files;
    std::string found_here;
    std::string stray;
    for (const MissingLibrary& file : missing) {
      files.insert(file.file);
      if (found_here.empty() && !file.found_here.empty()) {
        found_here = fmt::format("; this machine finds it only at {}, through {}", shown(file.found_here), file.through);
      }
      if (stray.empty() && !file.stray.empty()) {
        stray = fmt::format("; the tree has {}, where the loader does not look for it", shown(file.stray));
      }
    }
    lines.push_back(fmt::format("  {}  for {}{}{}", shown(library), joined(files), found_here, stray));
  }
  if (!needs.outside.empty()) lines.push_back("RUNPATH and RPATH outside the tree:");
  for (const OutsideElement& outside : needs.outside) {
    lines.push_back(fmt::format("  {}  {} {}: {}", shown(outside.file), outside.tag, quote_name(outside.element),
                                describe_place(outside.place)));
  }
  if (!needs.versions.empty()) lines.push_back("newest symbol versions:");
  for (const NewestVersion& version : needs.versions) {
    lines.push_back(fmt::format("  {}  {} for {}: {}", shown(version.library), shown(version.version),
                                joined(version.files), version.meaning));
  }
  if (!needs.unread.empty()) lines.push_back("not read:");
  for (const UnreadFile& file : needs.unread) lines.push_back(fmt::format("  {}  {}", shown(file.name), file.note));
  lines.push_back(format_needs_summary(needs));
  return lines;
}

// Lists program interpreters, then libraries with their newest versions, then script interpreters,
// as in "needs from the machine: /lib64/ld-linux-x86-64.so.2, libc.so.6 (GLIBC_2.34)".
// Interpreters the tree carries are left out.
std::string format_needs_summary(const MachineNeeds& needs) {
  std::vector<std::string> names;
  for (const auto& [interpreter, files] : needs.program_interpreters) names.push_back(shown(interpreter));
  for (const auto& [library, files] : needs.libraries) {
    std::string versions;
    for (const NewestVersion& version : needs.versions) {
      // One library can have several entries, one for each family, and they are joined inside the
      // same brackets.
      if (version.library == library) versions += (versions.empty() ? "" : ", ") + shown(version.version);
    }
    names.push_back(shown(library) + (versions.empty() ? "" : " (" + versions + ")"));
  }
  for (const auto& [interpreter, files] : needs.script_interpreters) names.push_back(shown(interpreter));
  std::string line = "needs from the machine: ";
  if (names.empty()) {
    line += "nothing but the kernel";
  } else {
    for (size_t i = 0; i < names.size(); ++i) line += (i == 0 ? "" : ", ") + names[i];
  }
  // Added even after "nothing but the kernel", because a file that was not read may have needs
  // this line does not know of.
  if (!needs.unread.empty()) {
    line += fmt::format("; {} {} not read", needs.unread.size(), needs.unread.size() == 1 ? "file" : "files");
  }
  return line;
}

}  // namespace torvel::pack
