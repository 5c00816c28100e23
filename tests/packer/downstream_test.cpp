// A separate project finds an installed torvel-onefile with find_package,
// packs its program with torvel_add_onefile and its options, and the
// result runs; so does the README's example, taken from README.md as it
// stands. torvel_add_onefile refuses what could never pack the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::write_file;

// The package is torvel-pack, one file, and the CMake files that find it.
void install_package(const fs::path& prefix) {
  const auto install =
      run_program(CMAKE_COMMAND, {.arguments = {"--install", PROJECT_BINARY_DIR, "--prefix", prefix}});
  ASSERT_EQ(install.exit_code(), 0) << install.out << install.err;
  std::vector<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_directory()) installed.push_back(fs::relative(entry.path(), prefix).native());
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{"bin/torvel-pack", "lib/cmake/TorvelOnefile/TorvelOnefile.cmake",
                                                 "lib/cmake/TorvelOnefile/TorvelOnefileConfig.cmake",
                                                 "lib/cmake/TorvelOnefile/TorvelOnefileConfigVersion.cmake"}));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first match's first group, or empty.
std::string first_group(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

TEST(Downstream, PacksWithTheInstalledPackageAndRuns) {
  TempDir scratch;
  const fs::path prefix = scratch / "prefix";
  ASSERT_NO_FATAL_FAILURE(install_package(prefix));
  const auto configure =
      run_program(CMAKE_COMMAND, {.arguments = {"-S", DOWNSTREAM_SOURCE_DIR, "-B", scratch / "build", "-G", CMAKE_GENERATOR,
                                                "-DCMAKE_PREFIX_PATH=" + prefix.native()}});
  ASSERT_EQ(configure.exit_code(), 0) << configure.out << configure.err;
  const auto build =
      run_program(CMAKE_COMMAND, {.arguments = {"--build", scratch / "build", "--verbose"}});
  ASSERT_EQ(build.exit_code(), 0) << build.out << build.err;
  EXPECT_NE(build.out.find((prefix / "bin/torvel-pack").native()), std::string::npos)
      << "not packed by the installed torvel-pack:\n" << build.out;

  // The packed file runs with the build tree gone: its library comes from
  // the unpacked tree, through the program's relative run path.
  fs::rename(scratch / "build", scratch / "moved");
  fs::create_directory(scratch / "tmp");
  const auto run =
      run_program(scratch / "moved/greeter", {.arguments = {"one", "two words"}, .tmpdir = scratch / "tmp"});
  EXPECT_EQ(run.exit_code(), 5) << run.err;
  EXPECT_TRUE(run.out.starts_with("a note beside the program\ngreetings from the tree's own library (plain)\n"
                                  "[--first]\n["))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("/share]\n[one]\n[two words]\n")) << run.out;

  // The function's options reach torvel-pack.
  const auto list = run_program(prefix / "bin/torvel-pack", {.arguments = {"list", scratch / "moved/greeter"}});
  EXPECT_NE(list.out.find("options: signals forward\ncommand: GREETER_STYLE=plain greeter --first {DIR}/share ARGS...\n"),
            std::string::npos)
      << list.out << list.err;
}

TEST(Downstream, TheReadmeExampleBuildsAsItStands) {
  const std::string example =
      first_group(read_text(PROJECT_SOURCE_DIR "/README.md"), "```cmake\n(cmake_minimum_required[^`]*)```");
  ASSERT_NE(example, "") << "README.md has no complete CMake example";
  const std::string source = first_group(example, "add_executable\\(\\w+ ([^ )]+)\\)");
  const std::string output = first_group(example, "OUTPUT ([^ )]+)");
  ASSERT_NE(source, "") << example;
  ASSERT_NE(output, "") << example;

  TempDir scratch;
  const fs::path prefix = scratch / "prefix";
  ASSERT_NO_FATAL_FAILURE(install_package(prefix));
  write_file(scratch / "src/CMakeLists.txt", example);
  write_file(scratch / "src" / source, "#include <cstdio>\nint main() { std::puts(\"hello from one file\"); }\n");
  const auto configure = run_program(
      CMAKE_COMMAND, {.arguments = {"-S", scratch / "src", "-B", scratch / "build", "-G", CMAKE_GENERATOR,
                                    "-DCMAKE_PREFIX_PATH=" + prefix.native()}});
  ASSERT_EQ(configure.exit_code(), 0) << configure.out << configure.err;
  const auto build = run_program(CMAKE_COMMAND, {.arguments = {"--build", scratch / "build"}});
  ASSERT_EQ(build.exit_code(), 0) << build.out << build.err;

  fs::create_directory(scratch / "tmp");
  const auto run = run_program(scratch / "build" / output, {.tmpdir = scratch / "tmp"});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(run.out, "hello from one file\n");
  EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

// Configuring stops with a message when the pack rule could never pack the
// program: the package's function itself, with a stand-in torvel-pack.
TEST(Downstream, AnOutputThatIsTheProgramOrAProgramOutsideTheDirectoryIsRefused) {
  struct Case {
    const char* what;
    std::string program_directory;  // the program's RUNTIME_OUTPUT_DIRECTORY, or empty
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {"OUTPUT is the program", "", "myapp",
       "OUTPUT {BUILD}/myapp is the file the target myapp is built to, so it would never be packed"},
      {"program outside DIRECTORY", "${CMAKE_BINARY_DIR}/bin", "myapp-onefile",
       "the target myapp is built to {BUILD}/bin/myapp, outside DIRECTORY {BUILD}/dist"},
      {"program inside DIRECTORY", "${CMAKE_BINARY_DIR}/dist/bin", "myapp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    std::string project =
        "cmake_minimum_required(VERSION 3.24)\n"
        "project(refused LANGUAGES NONE)\n"
        "add_executable(TorvelOnefile::torvel-pack IMPORTED)\n"
        "include(" PROJECT_SOURCE_DIR "/cmake/TorvelOnefile.cmake)\n"
        "add_executable(myapp main.c)\n"
        "torvel_add_onefile(myapp_packed MAIN myapp DIRECTORY ${CMAKE_BINARY_DIR}/dist OUTPUT " + c.output + ")\n";
    // Set after the call, as projects often do: the check waits for it.
    if (!c.program_directory.empty()) {
      project += "set_target_properties(myapp PROPERTIES RUNTIME_OUTPUT_DIRECTORY " + c.program_directory + ")\n";
    }
    write_file(scratch / "src/CMakeLists.txt", project);
    write_file(scratch / "src/main.c", "int main(void) { return 0; }\n");
    const auto configure = run_program(
        CMAKE_COMMAND, {.arguments = {"-S", scratch / "src", "-B", scratch / "build", "-G", CMAKE_GENERATOR}});
    // CMake wraps and indents its messages.
    const std::string said = std::regex_replace(configure.err, std::regex("\\s+"), " ");
    if (c.message.empty()) {
      EXPECT_EQ(said.find("torvel_add_onefile"), std::string::npos) << configure.err;
      continue;
    }
    EXPECT_NE(configure.exit_code(), 0);
    const std::string message =
        std::regex_replace(c.message, std::regex("\\{BUILD\\}"), (scratch / "build").native());
    EXPECT_NE(said.find("torvel_add_onefile(myapp_packed): " + message), std::string::npos) << configure.err;
  }
}

}  // namespace
}  // namespace torvel::pack
