// docs/torvel-pack.md says what torvel-pack does as it stands: its list
// sample is the demo's own list output, and its synopsis names every option
// of every command, as each command's --help gives them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;

std::string read_manual() {
  std::ifstream in(MANUAL_PATH);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string help_of(const std::vector<std::string>& command) {
  std::vector<std::string> arguments = command;
  arguments.push_back("--help");
  const auto help = run_program(torvel_pack_program(), {.arguments = arguments});
  EXPECT_EQ(help.exit_code(), 0) << help.err;
  return help.out;
}

// The first word of each line of a --help section ("Options:",
// "Subcommands:"), up to the blank line that ends it.
std::vector<std::string> section_words(const std::string& help, const std::string& section) {
  std::vector<std::string> words;
  bool inside = false;
  for (const std::string& line : lines_of(help)) {
    if (line == section) {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside && line.starts_with("  ") && line[2] != ' ') {
      words.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return words;
}

// The long options of a --help's Options section: "-o,--output" gives
// "--output".
std::vector<std::string> long_options(const std::string& help) {
  std::vector<std::string> options;
  for (const std::string& names : section_words(help, "Options:")) {
    std::istringstream split(names);
    for (std::string name; std::getline(split, name, ',');) {
      if (name.starts_with("--")) options.push_back(name);
    }
  }
  return options;
}

// The Synopsis's words, for each command: a line beginning "torvel-pack
// COMMAND" and the indented lines after it. The line of the program's own
// options ("torvel-pack --help | --version") is filed under "".
std::map<std::string, std::set<std::string>> synopsis_words(const std::string& manual) {
  std::smatch block;
  const bool found = std::regex_search(manual, block, std::regex("## Synopsis\n+```\n([^`]*)```"));
  EXPECT_TRUE(found) << "the manual has no Synopsis block";
  std::map<std::string, std::set<std::string>> words;
  std::set<std::string>* current = nullptr;
  for (const std::string& line : lines_of(found ? block[1].str() : "")) {
    std::vector<std::string> tokens;
    const std::regex token("[A-Za-z0-9-]+");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), token); it != std::sregex_iterator(); ++it) {
      tokens.push_back(it->str());
    }
    if (line.starts_with("torvel-pack ") && tokens.size() > 1) {
      current = &words[tokens[1].starts_with("-") ? "" : tokens[1]];
    }
    if (current != nullptr) current->insert(tokens.begin(), tokens.end());
  }
  return words;
}

TEST(Manual, TheSynopsisNamesEveryOptionOfEveryCommand) {
  const auto synopsis = synopsis_words(read_manual());
  const std::string program_help = help_of({});
  for (const std::string& option : long_options(program_help)) {
    EXPECT_TRUE(synopsis.contains("") && synopsis.at("").contains(option))
        << "the Synopsis leaves out torvel-pack " << option;
  }
  const std::vector<std::string> commands = section_words(program_help, "Subcommands:");
  ASSERT_FALSE(commands.empty()) << program_help;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(synopsis.contains(command)) << "the Synopsis has no line for torvel-pack " << command;
    const std::vector<std::string> options = long_options(help_of({command}));
    EXPECT_FALSE(options.empty());
    for (const std::string& option : options) {
      // Every command takes --help: the Synopsis says so once.
      if (option == "--help") continue;
      EXPECT_TRUE(synopsis.at(command).contains(option))
          << "the Synopsis leaves out torvel-pack " << command << " " << option;
    }
  }
}

// The demo (scripts/demo) packs the example application with the default
// options and lists it. The manual's sample is that listing: the sizes of
// the example as `make demo` builds it, plain and RelWithDebInfo. A build
// with other flags (the sanitizers', another build type) makes another
// program of the same source: only the numbers and what it needs from the
// machine may then differ.
TEST(Manual, TheListSampleIsTheDemosListing) {
  std::smatch sample;
  const std::string manual = read_manual();
  ASSERT_TRUE(std::regex_search(manual, sample, std::regex("\n`list FILE`\n[\\s\\S]*?\n  ```\n([\\s\\S]*?)  ```\n")))
      << "the manual has no sample under list FILE";
  const std::string expected = std::regex_replace(sample[1].str(), std::regex("(^|\n)  "), "$1");

  TempDir scratch;
  const auto build = run_program(torvel_pack_program(),
                                 {.arguments = {"build", DEMO_APP_DIR, "--main", "hello", "-o", scratch / "hello"}});
  ASSERT_EQ(build.exit_code(), 0) << build.err;
  const auto list = run_program(torvel_pack_program(), {.arguments = {"list", scratch / "hello"}});
  ASSERT_EQ(list.exit_code(), 0) << list.err;

#ifdef TORVEL_DEMO_BUILD
  EXPECT_EQ(list.out, expected) << "paste the listing above into docs/torvel-pack.md, under list FILE";
#else
  const auto comparable = [](const std::string& text) {
    const std::string no_needs = std::regex_replace(text, std::regex("needs from the machine: [^\n]*\n"), "");
    return std::regex_replace(no_needs, std::regex(" *[0-9]+"), " N");
  };
  EXPECT_EQ(comparable(list.out), comparable(expected)) << list.out;
#endif
}

}  // namespace
}  // namespace torvel::pack
