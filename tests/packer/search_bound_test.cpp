// The loader's search played over a tree made to make it slow: a chain of
// shared libraries, each with a long RPATH, that every program of the tree
// loads. The search reuses what it has worked out across objects and
// programs, so such a tree takes seconds; ctest's TIMEOUT on this suite is
// what fails it when it does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/elf_file.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using torvel_test::build_elf;
using torvel_test::ElfSpec;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

constexpr int kChainLength = 300;
constexpr int kRpathElements = 3000;
constexpr int kPrograms = 3;
// Directories of the tree the RPATH elements name, each holding a file.
constexpr int kDataDirectories = 10;

void write_elf(const fs::path& path, const ElfSpec& spec, mode_t mode) {
  const std::vector<std::byte> bytes = build_elf(spec).bytes;
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

std::string chain_name(int link) { return "libchain" + std::to_string(link) + ".so"; }

// lib/libchainN.so needs libchainN+1.so, the last one libdeep.so. Each
// RPATH names kRpathElements - 2 directories above its own ("$ORIGIN/../dK",
// the first kDataDirectories of them in the tree), an absolute directory of
// its own, and one more: "$ORIGIN/deep" for the first library, where
// libdeep.so lies, "$ORIGIN/../d0" for the others. No library's own RPATH
// leads to lib/: each link of the chain is found only through the
// program's, after the RPATH of every library above it, and libdeep.so
// only through the first library's, inherited down the whole chain.
void make_chain_tree(const fs::path& top) {
  std::string shared;
  for (int element = 0; element + 2 < kRpathElements; ++element) {
    shared += "$ORIGIN/../d" + std::to_string(element) + ":";
  }
  for (int link = 0; link < kChainLength; ++link) {
    const std::string rpath = shared + "/nonexistent-torvel-chain/" + std::to_string(link) + ":" +
                              (link == 0 ? "$ORIGIN/deep" : "$ORIGIN/../d0");
    const std::string needed = link + 1 < kChainLength ? chain_name(link + 1) : "libdeep.so";
    write_elf(top / "lib" / chain_name(link), {.needed = {needed}, .soname = chain_name(link), .rpath = rpath}, 0644);
  }
  write_elf(top / "lib/deep/libdeep.so", {.soname = "libdeep.so"}, 0644);
  for (int directory = 0; directory < kDataDirectories; ++directory) {
    write_file(top / ("d" + std::to_string(directory)) / "data", "x");
  }
  for (int program = 0; program < kPrograms; ++program) {
    write_elf(top / "bin" / ("p" + std::to_string(program)),
              {.interpreter = "/lib64/ld-linux-x86-64.so.2",
               .needed = {chain_name(0), "libgone.so.1"},
               .rpath = "$ORIGIN/../lib"},
              0755);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Everything found in the tree but the one library no directory holds;
// the absolute element of each library named once, as the library has it.
TEST(SearchBound, AChainOfLibrariesWithLongSearchPathsIsSearchedInSeconds) {
  TempDir scratch;
  make_chain_tree(scratch / "app");
  for (const std::vector<std::string>& main : {std::vector<std::string>{}, {"--main", "bin/p1"}}) {
    SCOPED_TRACE(main.empty() ? "no main program" : "bin/p1 the main program");
    std::vector<std::string> arguments = {"needs", scratch / "app"};
    arguments.insert(arguments.end(), main.begin(), main.end());
    const auto needs = run_program(torvel_pack_program(), {.arguments = arguments});
    ASSERT_EQ(needs.exit_code(), 0) << needs.err;
    const std::vector<std::string> lines = lines_of(needs.out);
    std::vector<std::string> libraries;
    size_t outside = 0;
    for (const std::string& line : lines) {
      if (line.starts_with("  libgone") || line.starts_with("  libchain") || line.starts_with("  libdeep")) {
        libraries.push_back(line);
      }
      if (line.find("RPATH \"/nonexistent-torvel-chain/") != std::string::npos) ++outside;
    }
    EXPECT_EQ(libraries, std::vector<std::string>{"  libgone.so.1  for bin/p0, bin/p1, bin/p2"});
    EXPECT_EQ(outside, static_cast<size_t>(kChainLength));
    EXPECT_EQ(lines.back(), "needs from the machine: /lib64/ld-linux-x86-64.so.2, libgone.so.1");
  }
}

}  // namespace
