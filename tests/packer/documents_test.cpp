// The documents say what the tree does as it stands: every shell block of
// the README runs as shown, in the order shown, on a scratch home with
// nothing installed; its first two commands stay `make demo` and `make
// test`; the make targets it names exist; every relative link of the
// documents leads to a file, and to a heading when it names one; and
// ARCHITECTURE.md names every source file, and only files that exist.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::read_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::write_file;

const fs::path kSource = PROJECT_SOURCE_DIR;

// Each first group of pattern in text, in order.
std::vector<std::string> all_groups(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

std::vector<std::string> shell_blocks(const std::string& markdown) {
  return all_groups(markdown, "\n```sh\n([\\s\\S]*?)```\n");
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The Makefile's targets: the names before a colon at a line's start.
std::set<std::string> make_targets() {
  const std::vector<std::string> names = all_groups(read_file(kSource / "Makefile"), "(?:^|\n)([a-z-]+):");
  return {names.begin(), names.end()};
}

TEST(Documents, TheReadmesFirstCommandsAreMakeDemoAndMakeTest) {
  const std::vector<std::string> blocks = shell_blocks(read_file(kSource / "README.md"));
  ASSERT_FALSE(blocks.empty()) << "README.md shows no shell block";
  std::vector<std::string> commands;
  std::istringstream lines(blocks.front());
  for (std::string line; std::getline(lines, line);) {
    commands.push_back(std::regex_replace(line, std::regex(" *(#.*)?$"), ""));
  }
  ASSERT_GE(commands.size(), 2u) << blocks.front();
  EXPECT_EQ(commands[0], "make demo");
  EXPECT_EQ(commands[1], "make test");
  const std::string readme = read_file(kSource / "README.md");
  EXPECT_EQ(readme.find("```"), readme.find("```sh\nmake demo")) << "a code block comes before the first commands";
}

// Five minutes' reading: what does not fit belongs in docs/.
TEST(Documents, TheReadmeStaysShort) {
  EXPECT_LE(read_file(kSource / "README.md").size(), 14336u) << "move detail into docs/ and link to it";
}

TEST(Documents, EveryMakeTargetTheReadmeNamesExists) {
  const std::set<std::string> targets = make_targets();
  ASSERT_TRUE(targets.contains("demo") && targets.contains("check")) << "the Makefile's targets were not read";
  for (const std::string& target : all_groups(read_file(kSource / "README.md"), "\\bmake ([a-z][a-z-]*)")) {
    EXPECT_TRUE(targets.contains(target)) << "README.md names `make " << target << "`, which the Makefile lacks";
  }
}

// Stands in for make on the scratch PATH: the target must be the
// Makefile's, and `dist` leaves what its recipe leaves, copied from this
// build, which made its targets before the test ran. The demo runs in
// demo_test.cpp and the suite is what runs this test.
std::string make_stand_in() {
  return "#!/bin/sh\nset -eu\nfor target in \"$@\"; do\n"
         "  grep -q \"^$target:\" '" + (kSource / "Makefile").native() + "' || {\n"
         "    echo \"make: the Makefile has no target $target\" >&2; exit 2; }\n"
         "  if [ \"$target\" = dist ]; then\n"
         "    rm -rf dist && mkdir -p dist && cp -R '" PROJECT_BINARY_DIR "/dist/.' dist/\n"
         "  fi\ndone\n";
}

// A program for the README's CMake example to build.
constexpr const char* kCmakeExampleSource =
    "#include <cstdio>\nint main() { std::puts(\"hello from one file\"); }\n";

// The README's shell blocks, each run with `sh -eu` in the order the README
// shows them, as a newcomer runs them from the top of the repository
// (`build` and `examples` there) with a home of nothing: torvel-pack comes
// only from what the install block installs. A block the table does not
// know fails, so that a new command gets its check.
TEST(Documents, EveryCommandTheReadmeShowsRunsAsShown) {
  struct Step {
    const char* begins;  // the block's first line begins so
    const char* where;   // "top" (the repository's top) or "project" (the CMake example)
    std::vector<std::string> said;           // in its standard output and error
    std::vector<std::string> made;           // below the scratch directory
    std::vector<std::string> not_said = {};  // nowhere in its output
  };
  const std::vector<Step> steps = {
      {"make demo", "top", {}, {}},
      {"make dist", "top", {"torvel-pack "}, {"home/.local/bin/torvel-pack", "top/dist/cmake/TorvelOnefile"}},
      {"cmake --install", "top", {}, {"home/.local/lib/cmake/TorvelOnefile/TorvelOnefileConfig.cmake",
                                      "home/.local/share/doc/torvel-onefile/docs/guide.md"}},
      {"torvel-pack build build/examples/hello/app",
       "top",
       {"Hello from hello, packed into one file.\n", "argument 1: [one]\nargument 2: [two]\n",
        "link -             -  share/message -> greeting.txt\n", "libraries not in the tree:\n",
        "hello.d: 4 entries: 3 files"},
       {"top/hello", "top/hello.d/lib/libgreeting.so"}},
      {"mkdir -p tree",
       "top",
       {"Hello from a packed application run by an interpreter, from Python 3.", "arguments: []\n",
        "torvel-pack: carrying ", " files from this machine in .torvel-onefile-libs, ",
        "warning: the carried C library \"libc.so.6\" loads character-set conversion modules",
        "\nneeds from the machine: "},
       {"top/hello-py"},
       // Every library and the loader are carried: the summary names none.
       {"needs from the machine: /lib64/ld-linux-x86-64.so.2", "libc.so.6 (GLIBC_"}},
      {"cmake -S . -B build", "project", {"hello from one file\n"}, {"project/build/myapp-onefile"}},
  };

  const std::string readme = read_file(kSource / "README.md");
  TempDir scratch;
  fs::create_directories(scratch / "top");
  fs::create_directories(scratch / "home");
  fs::create_directories(scratch / "tmp");
  fs::create_symlink(PROJECT_BINARY_DIR, scratch / "top/build");
  fs::create_symlink(kSource / "examples", scratch / "top/examples");
  write_file(scratch / "stand-in/make", make_stand_in(), 0755);
  const std::string cmake_example = all_groups(readme, "```cmake\n(cmake_minimum_required[^`]*)```").at(0);
  write_file(scratch / "project/CMakeLists.txt", cmake_example);
  write_file(scratch / "project/main.cpp", kCmakeExampleSource);
  const std::string path = (scratch / "stand-in").native() + ":" + (scratch / "home/.local/bin").native() + ":" +
                           std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");

  std::set<std::string> run;
  for (const std::string& block : shell_blocks(readme)) {
    SCOPED_TRACE(block);
    const auto step = std::find_if(steps.begin(), steps.end(),
                                   [&](const Step& s) { return first_line(block).starts_with(s.begins); });
    ASSERT_NE(step, steps.end()) << "a README shell block this test does not know: give it a step";
    run.insert(step->begins);
    const auto outcome = run_program("/bin/sh", {.arguments = {"-eu", "-c", block},
                                                 .environment = {{"HOME", (scratch / "home").native()},
                                                                 {"PATH", path},
                                                                 {"XDG_CACHE_HOME", std::nullopt},
                                                                 {"PYTHONPATH", std::nullopt}},
                                                 .tmpdir = scratch / "tmp",
                                                 .working_directory = scratch / step->where});
    ASSERT_EQ(outcome.exit_code(), 0) << outcome.out << outcome.err;
    const std::string said = outcome.out + outcome.err;
    for (const std::string& expected : step->said) {
      EXPECT_NE(said.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << said;
    }
    for (const std::string& unexpected : step->not_said) {
      EXPECT_EQ(said.find(unexpected), std::string::npos) << "said: " << unexpected << "\nin:\n" << said;
    }
    for (const std::string& file : step->made) {
      EXPECT_TRUE(fs::exists(scratch / file)) << file << " is missing after:\n" << said;
    }
  }
  for (const Step& step : steps) EXPECT_TRUE(run.contains(step.begins)) << "no README block begins " << step.begins;
  EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "a run left its directory behind";
}

std::string without_code_blocks(const std::string& markdown) {
  return std::regex_replace(markdown, std::regex("\n```[^\n]*\n[\\s\\S]*?\n```"), "\n");
}

// GitHub's anchor for a heading: lower case, punctuation but '-' and '_'
// dropped, spaces made '-'.
std::string anchor_of(const std::string& heading) {
  std::string anchor;
  for (const char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::set<std::string> anchors_of(const std::string& markdown) {
  std::set<std::string> anchors;
  for (const std::string& heading : all_groups(without_code_blocks(markdown), "(?:^|\n)#+ ([^\n]+)")) {
    anchors.insert(anchor_of(heading));
  }
  return anchors;
}

TEST(Documents, EveryRelativeLinkLeadsToAFileAndItsHeading) {
  std::vector<fs::path> documents = {kSource / "README.md", kSource / "ARCHITECTURE.md"};
  for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  for (const fs::path& document : documents) {
    SCOPED_TRACE(document.native());
    const std::string text = read_file(document);
    ASSERT_FALSE(text.empty());
    for (const std::string& link : all_groups(without_code_blocks(text), "\\]\\(([^)\\s]+)\\)")) {
      if (link.starts_with("http://") || link.starts_with("https://")) continue;
      const size_t hash = link.find('#');
      const std::string file = link.substr(0, hash);
      const fs::path target = file.empty() ? document : document.parent_path() / file;
      EXPECT_TRUE(fs::exists(target)) << link << " leads nowhere";
      if (hash != std::string::npos && fs::is_regular_file(target)) {
        EXPECT_TRUE(anchors_of(read_file(target)).contains(link.substr(hash + 1)))
            << link << ": " << target.filename().native() << " has no such heading";
      }
    }
  }
}

// The names in the first column of the table that follows a heading,
// each cell's every `name`.
std::vector<std::string> first_column_names(const std::string& section) {
  std::vector<std::string> names;
  for (const std::string& cell : all_groups(section, "\n\\| ([^|\n]*) \\|")) {
    for (const std::string& name : all_groups(cell, "`([^`]+)`")) names.push_back(name);
  }
  return names;
}

bool names_entry(const std::string& name, const fs::directory_entry& entry) {
  const std::string base = entry.path().filename().native();
  if (name.ends_with("/")) return entry.is_directory() && name == base + "/";
  return !entry.is_directory() && fnmatch(name.c_str(), base.c_str(), 0) == 0;
}

// Each "## `dir/`" section's table names every file and folder of dir
// (build files aside) and nothing that is not there; "## Elsewhere" names
// paths from the top that exist.
TEST(Documents, TheArchitectureNamesEveryFileOfTheTree) {
  const std::string architecture = read_file(kSource / "ARCHITECTURE.md");
  // Split by hand: a regular expression over a whole section recurses as
  // deep as the section is long.
  std::vector<std::string> sections;
  for (size_t at = architecture.find("\n## "); at != std::string::npos;) {
    const size_t next = architecture.find("\n## ", at + 1);
    sections.push_back(architecture.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4));
    at = next;
  }
  int folders = 0;
  for (const std::string& section : sections) {
    const std::string heading = first_line(section);
    SCOPED_TRACE(heading);
    const std::vector<std::string> names = first_column_names(section);
    if (heading == "Elsewhere") {
      for (const std::string& name : names) EXPECT_TRUE(fs::exists(kSource / name)) << name << " is not there";
      continue;
    }
    std::smatch folder;
    ASSERT_TRUE(std::regex_match(heading, folder, std::regex("`([a-z/]+)/`"))) << "a section that names no folder";
    ++folders;
    const fs::path directory = kSource / folder[1].str();
    ASSERT_TRUE(fs::is_directory(directory));
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().filename() != "CMakeLists.txt") entries.push_back(entry);
    }
    for (const std::string& name : names) {
      EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return names_entry(name, e); }))
          << name << " is not in " << folder[1].str();
    }
    for (const auto& entry : entries) {
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const auto& n) { return names_entry(n, entry); }))
          << entry.path().filename().native() << " has no row";
    }
  }
  EXPECT_GE(folders, 5) << "ARCHITECTURE.md lost its folders";
}

}  // namespace
}  // namespace torvel::pack
