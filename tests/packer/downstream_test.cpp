// A separate project finds an installed torvel-onefile with find_package,
// packs its program with torvel_add_onefile and its options, torvel-pack's
// warnings reach its build's output, and the results run, a caching one
// from its copy, a self-contained one with what it carries; so does the README's example, taken from README.md as it
// stands. torvel_add_onefile refuses what could never pack the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The package is torvel-pack, one file, the CMake files that find it, and
// the README and manuals.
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
                                                 "lib/cmake/TorvelOnefile/TorvelOnefileConfigVersion.cmake",
                                                 "share/doc/torvel-onefile/README.md",
                                                 "share/doc/torvel-onefile/docs/guide.md",
                                                 "share/doc/torvel-onefile/docs/launcher.md",
                                                 "share/doc/torvel-onefile/docs/reliability.md",
                                                 "share/doc/torvel-onefile/docs/torvel-pack.md"}));
  for (const char* document :
       {"README.md", "docs/guide.md", "docs/launcher.md", "docs/reliability.md", "docs/torvel-pack.md"}) {
    EXPECT_TRUE(read_text(prefix / "share/doc/torvel-onefile" / document) ==
                read_text(fs::path(PROJECT_SOURCE_DIR) / document))
        << document << " is not installed as it stands";
  }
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
  // torvel-pack's warnings reach the build's output, once for each pack.
  const std::string warning =
      "torvel-pack: warning: link \"share/system-note\" points to the absolute path "
      "\"/usr/share/greeter/note.txt\", outside the application, wherever it runs\n";
  const std::string said = build.out + build.err;
  const size_t first = said.find(warning);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_NE(said.find(warning, first + 1), std::string::npos) << said;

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
  EXPECT_NE(list.out.find("options: signals forward\ncommand: GREETER_STYLE=plain greeter --first {DIR}/share ARGS...\n"
                          "unpack places: {TEMP} '{CACHE_DIR}/greeter runs'\n"),
            std::string::npos)
      << list.out << list.err;

  // SELF_CONTAINED and CARRY: the third launcher carries the C library, the
  // loader and the library asked for by name, and needs nothing else.
  const auto alone_list =
      run_program(prefix / "bin/torvel-pack", {.arguments = {"list", scratch / "moved/greeter-alone"}});
  for (const char* expected : {"  .torvel-onefile-libs/libc.so.6\n", "  .torvel-onefile-libs/libm.so.6\n",
                               "\nneeds from the machine: nothing but the kernel\n",
                               "\nself-contained: carried directory \".torvel-onefile-libs\""}) {
    EXPECT_NE(alone_list.out.find(expected), std::string::npos) << expected << " in:\n" << alone_list.out;
  }
  const auto alone = run_program(scratch / "moved/greeter-alone", {.tmpdir = scratch / "tmp"});
  EXPECT_EQ(alone.exit_code(), 5) << alone.err;
  EXPECT_EQ(alone.out, "a note beside the program\ngreetings from the tree's own library (no style)\n");

  // CACHE and NAME: the second launcher keeps one copy in the cache root,
  // made by the first run and used by the second, and nothing below TMPDIR.
  const auto cached_list =
      run_program(prefix / "bin/torvel-pack", {.arguments = {"list", scratch / "moved/greeter-cached"}});
  const std::string copy_name = first_group(
      cached_list.out,
      "\noptions: signals auto, cache (greeter-copy-[0-9a-f]{32})\nunpack places: the built-in list\nkeeps unused "
      "copies: 7 days\n");
  ASSERT_NE(copy_name, "") << cached_list.out << cached_list.err;
  const fs::path copy = scratch / "cache/torvel-onefile" / copy_name;
  const torvel_test::RunOptions cached_run{.arguments = {"again"},
                                           .environment = {{"XDG_CACHE_HOME", (scratch / "cache").native()}},
                                           .tmpdir = scratch / "tmp"};
  ino_t copy_inode = 0;
  for (const char* which : {"first run", "second run"}) {
    SCOPED_TRACE(which);
    const auto cached = run_program(scratch / "moved/greeter-cached", cached_run);
    EXPECT_EQ(cached.exit_code(), 5) << cached.err;
    EXPECT_EQ(cached.out, "a note beside the program\ngreetings from the tree's own library (no style)\n[again]\n");
    // The copy beside its last-use file. The stamp of the daily pass is
    // there only if the pass finished before the program did, which a
    // program this short may not leave it time for.
    std::vector<std::string> in_root;
    for (const auto& entry : fs::directory_iterator(scratch / "cache/torvel-onefile")) {
      if (entry.path().filename() != ".torvel-onefile-pruned") in_root.push_back(entry.path().filename().native());
    }
    std::sort(in_root.begin(), in_root.end());
    EXPECT_EQ(in_root, (std::vector<std::string>{"." + copy_name + ".used", copy_name}));
    struct stat status {};
    ASSERT_EQ(lstat(copy.c_str(), &status), 0);
    if (copy_inode != 0) EXPECT_EQ(status.st_ino, copy_inode) << "the second run made a copy of its own";
    copy_inode = status.st_ino;
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
  }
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
// program as asked: the package's function itself, with a stand-in
// torvel-pack.
TEST(Downstream, ArgumentsThatCouldNeverPackAsAskedAreRefused) {
  struct Case {
    const char* what;
    std::string program_directory;  // the program's RUNTIME_OUTPUT_DIRECTORY, or empty
    std::string arguments;          // after MAIN and DIRECTORY
    std::string message;
  };
  const Case cases[] = {
      {"OUTPUT is the program", "", "OUTPUT myapp",
       "OUTPUT {BUILD}/myapp is the file the target myapp is built to, so it would never be packed"},
      {"program outside DIRECTORY", "${CMAKE_BINARY_DIR}/bin", "OUTPUT myapp-onefile",
       "the target myapp is built to {BUILD}/bin/myapp, outside DIRECTORY {BUILD}/dist"},
      {"program inside DIRECTORY", "${CMAKE_BINARY_DIR}/dist/bin", "OUTPUT myapp", ""},
      {"NAME without CACHE", "${CMAKE_BINARY_DIR}/dist/bin", "NAME tool", "NAME names cached copies, so it needs CACHE"},
      {"CACHE_KEEP_DAYS without CACHE", "${CMAKE_BINARY_DIR}/dist/bin", "CACHE_KEEP_DAYS 0",
       "CACHE_KEEP_DAYS is how long cached copies are kept, so it needs CACHE"},
      {"CARRY without SELF_CONTAINED", "${CMAKE_BINARY_DIR}/dist/bin", "CARRY libm.so.6",
       "CARRY adds to what SELF_CONTAINED carries, so it needs SELF_CONTAINED"},
      {"CACHE after a list", "${CMAKE_BINARY_DIR}/dist/bin", "EXCLUDE *.o DEPENDS myapp CACHE NAME tool", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    std::string project =
        "cmake_minimum_required(VERSION 3.24)\n"
        "project(refused C)\n"
        "add_executable(TorvelOnefile::torvel-pack IMPORTED)\n"
        "set_target_properties(TorvelOnefile::torvel-pack PROPERTIES IMPORTED_LOCATION /bin/true)\n"
        "include(" PROJECT_SOURCE_DIR "/cmake/TorvelOnefile.cmake)\n"
        "add_executable(myapp main.c)\n"
        "torvel_add_onefile(myapp_packed MAIN myapp DIRECTORY ${CMAKE_BINARY_DIR}/dist " + c.arguments + ")\n";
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
      EXPECT_EQ(configure.exit_code(), 0) << configure.err;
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
