// What an application needs from the machine it runs on, worked out from
// its tree alone: the program interpreters its ELF files name, the
// libraries the loader would not find in the tree, the RUNPATH and RPATH
// elements that lead out of it, the newest C and C++ library versions its
// files require of the machine, and its scripts' interpreters. The report
// as text, its one summary line, and what the packer warns about.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packer/library_search.h"
#include "packer/tree_facts.h"

namespace torvel::pack {

// The newest version of one family (GLIBC_, GLIBCXX_, CXXABI_) that files
// of the tree require of a library the tree does not carry.
struct NewestVersion {
  std::string library;
  std::string version;
  std::set<std::string> files;  // those that require this version
  std::string meaning;          // "needs GLIBC_2.34 or newer from the machine's libc.so.6: ..."
};

// A file the report could not take into account, and why.
struct UnreadFile {
  std::string name;
  std::string note;
};

struct MachineNeeds {
  std::map<std::string, std::set<std::string>> program_interpreters;  // PT_INTERP -> the files naming it
  // When the main program is a program loader the tree carries: the PT_INTERP
  // it stands in for (same file name) -> the files naming it. Not needed from
  // the machine for what runs through it.
  std::map<std::string, std::set<std::string>> carried_interpreters;
  std::string carried_loader;  // the main program, when it is one, or the loader the packer carried
  // The packer carried `carried_loader` and writes its path into each
  // program as it is unpacked: programs started directly use it too.
  bool loader_written_in = false;
  std::map<std::string, std::set<std::string>> script_interpreters;   // "#!" -> the scripts naming it
  std::map<std::string, std::vector<MissingLibrary>> libraries;       // not in the tree -> each file needing it
  std::vector<OutsideElement> outside;
  std::vector<NewestVersion> versions;  // by library, then family
  std::vector<UnreadFile> unread;
  // What the packer warns about, refused under --strict: elements that
  // lead out of the tree, libraries this machine finds only through one
  // of them, and libraries the tree holds where the loader does not look.
  std::vector<std::string> warnings;
};

MachineNeeds find_machine_needs(const TreeFacts& tree, const SearchOptions& options = {});

// The report, a line for each item under a line naming its group, groups
// without items left out; the summary line last.
std::vector<std::string> format_needs_report(const MachineNeeds& needs);

// "needs from the machine: /lib64/ld-linux-x86-64.so.2, libc.so.6
// (GLIBC_2.34), /bin/sh", or "needs from the machine: nothing but the
// kernel"; files not read are counted after it.
std::string format_needs_summary(const MachineNeeds& needs);

// Compares two version names of a family by their numbers, component by
// component ("GLIBC_2.34" after "GLIBC_2.4", "GLIBC_2.3" same as
// "GLIBC_2.3.0"): negative, zero or positive. nullopt unless both are of
// the family `prefix` with numbers alone after it.
std::optional<int> compare_versions(std::string_view prefix, std::string_view a, std::string_view b);

}  // namespace torvel::pack
