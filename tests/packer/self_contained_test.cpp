// --self-contained through torvel-pack: a C++ program of the compiler's
// making (a library of its tree, the C++ library and libz from the
// machine) packed with what it takes from this machine runs from the block
// with nothing of the machine's but the kernel, as the launcher and as
// extract write it; the tree on disk stays as it was; and what cannot be
// carried or rewritten is refused naming it.
#include <gtest/gtest.h>

#include <sysexits.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "packer/elf_dynamic.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using torvel_test::Outcome;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

const fs::path kFixtures = NEEDS_FIXTURES_DIR;
constexpr char kCarried[] = ".torvel-onefile-libs";

Outcome torvel_pack(const std::vector<std::string>& arguments) {
  return run_program(torvel_pack_program(), {.arguments = arguments});
}

// bin/app (the C++ program, RPATH $ORIGIN/../lib) and lib/ with its
// libraries, copied into `tree`.
fs::path make_tree(const fs::path& tree) {
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib");
  fs::copy_file(kFixtures / "app_cxx_libz", tree / "bin/app");
  fs::copy_file(kFixtures / "lib/libtv.so.1", tree / "lib/libtv.so.1");
  fs::copy_file(kFixtures / "lib/libtvinner.so", tree / "lib/libtvinner.so");
  return tree;
}

// Every file below `tree` with its bytes.
std::map<std::string, std::string> contents(const fs::path& tree) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), tree)] = torvel_test::read_file(entry.path());
  }
  return files;
}

std::string interpreter_of(const fs::path& file) {
  const std::string bytes = torvel_test::read_file(file);
  return torvel::pack::read_elf_dynamic(torvel::pack::Bytes(reinterpret_cast<const std::byte*>(bytes.data()),
                                                            bytes.size()))
      .dynamic.interpreter;
}

TEST(SelfContained, AProgramRunsWithItsCarriedLibrariesAndTheTreeStaysAsItWas) {
  TempDir scratch;
  const fs::path tree = make_tree(scratch.path() / "tree");
  const std::map<std::string, std::string> before = contents(tree);
  const fs::path launcher = scratch.path() / "app";
  const Outcome packed = torvel_pack({"build", tree, "--main", "bin/app", "-o", launcher, "--self-contained",
                                      "--carry", "libsqlite3.so.0"});
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  EXPECT_NE(packed.err.find("needs from the machine: nothing but the kernel\n"), std::string::npos) << packed.err;
  EXPECT_EQ(contents(tree), before);

  const Outcome listed = torvel_pack({"list", launcher});
  ASSERT_EQ(listed.exit_code(), 0) << listed.err;
  for (const std::string name : {"libc.so.6", "libstdc++.so.6", "libz.so.1", "libgcc_s.so.1", "libm.so.6",
                                 "ld-linux-x86-64.so.2", "libsqlite3.so.0"}) {
    EXPECT_NE(listed.out.find(std::string(kCarried) + "/" + name + "\n"), std::string::npos) << name << listed.out;
  }
  EXPECT_NE(listed.out.find("self-contained: carried directory \".torvel-onefile-libs\", loader "
                            "\"ld-linux-x86-64.so.2\", written into "),
            std::string::npos)
      << listed.out;
  const Outcome needs = torvel_pack({"needs", launcher});
  EXPECT_TRUE(needs.out.ends_with("needs from the machine: nothing but the kernel\n")) << needs.out;

  // Without a loader variable, the program finds what it needs in the block.
  const torvel_test::Environment bare = {{"LD_LIBRARY_PATH", std::nullopt}, {"LD_PRELOAD", std::nullopt}};
  const Outcome run = run_program(launcher, {.environment = bare});
  EXPECT_EQ(run.exit_code(), 0) << run.err;

  // Extracted, it runs where it lies, through the loader there.
  const fs::path extracted = fs::canonical(scratch.path()) / "extracted";
  ASSERT_EQ(torvel_pack({"extract", launcher, extracted, "-q"}).exit_code(), 0);
  EXPECT_EQ(interpreter_of(extracted / "bin/app"), (extracted / kCarried / "ld-linux-x86-64.so.2").string());
  EXPECT_EQ(run_program(extracted / "bin/app", {.environment = bare}).exit_code(), 0);
}

// What cannot be carried or rewritten, each refused naming it.
TEST(SelfContained, WhatCannotBeCarriedIsRefusedNamingIt) {
  struct Row {
    std::string what;
    std::function<void(const fs::path& tree)> change;
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"the reserved name in the tree",
       [](const fs::path& tree) { write_file(tree / kCarried / "x", "x"); },
       {"--self-contained"},
       EX_DATAERR,
       "tree/.torvel-onefile-libs/x\": --self-contained keeps the carried libraries under the name "
       "\".torvel-onefile-libs\" in the tree; rename it"},
      {"a 32-bit ELF file",
       [](const fs::path& tree) {
         std::string header(64, '\0');
         header.replace(0, 7, "\x7f" "ELF\x01\x01\x01");
         write_file(tree / "lib/old.so", header);
       },
       {"--self-contained"},
       EX_DATAERR,
       "tree/lib/old.so\" cannot be rewritten to run with the carried loader: "},
      {"a library nowhere to be found",
       [](const fs::path& tree) { fs::remove(tree / "lib/libtvinner.so"); },
       {"--self-contained"},
       EX_DATAERR,
       "cannot carry what the application needs from this machine: \"libtvinner.so\" for "},
      {"--carry of a file that is not there",
       [](const fs::path&) {},
       {"--self-contained", "--carry", "/nowhere/libnothing.so.1"},
       EX_DATAERR,
       "\"/nowhere/libnothing.so.1\" for --carry: "},
      {"--carry alone", [](const fs::path&) {}, {"--carry", "libz.so.1"}, EX_USAGE,
       "--carry is only for --self-contained"},
      {"--strict, with the C library's warnings",
       [](const fs::path&) {},
       {"--self-contained", "--strict"},
       EX_DATAERR,
       "(refused under --strict)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir scratch;
    const fs::path tree = make_tree(scratch.path() / "tree");
    row.change(tree);
    std::vector<std::string> arguments = {"build", tree, "--main", "bin/app", "-o", scratch.path() / "app"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    const Outcome outcome = torvel_pack(arguments);
    EXPECT_EQ(outcome.exit_code(), row.status) << outcome.err;
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(scratch.path() / "app"));
  }
}

}  // namespace
