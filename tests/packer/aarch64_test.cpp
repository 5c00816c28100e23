// AArch64 applications on this machine: a tree takes its architecture from
// its programs and reads the other architecture's files as foreign; the
// library search looks in that architecture's directories; cross-built
// programs, PIE and not, rewritten with the cross libraries carried, run
// under the user-mode emulator with no library prefix given; and
// torvel-pack packs such a tree --self-contained below --sysroot, and
// refuses to without it.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packer/elf_rewrite.h"
#include "packer/machine_libraries.h"
#include "packer/machine_needs.h"
#include "packer/self_contained.h"
#include "packer/tree_facts.h"
#include "tests/support/elf_file.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::build_elf;
using torvel_test::ElfSpec;
using torvel_test::Outcome;
using torvel_test::read_file;
using torvel_test::TempDir;
using torvel_test::write_file;

// The loader paths as programs name them in PT_INTERP. The first is also compared with what a real
// cross-built program names, so it has to match the cross toolchain's spelling exactly.
constexpr char kArmLoader[] = "/lib/ld-linux-aarch64.so.1";
constexpr char kX86Loader[] = "/lib64/ld-linux-x86-64.so.2";

// Describes a position-independent program. The interpreter follows from the machine, and a
// machine other than EM_AARCH64 gets the x86-64 loader. The specs below that give only a soname
// have no interpreter and stand for libraries.
ElfSpec program(std::uint16_t machine, std::vector<std::string> needed = {}) {
  return {.machine = machine,
          .interpreter = machine == EM_AARCH64 ? kArmLoader : kX86Loader,
          .needed = std::move(needed),
          .flags_1 = DF_1_PIE};
}

// Builds the ELF image in memory and examines it whole, so nothing is written to disk. Libraries
// are marked executable here just as programs are, so the mode bit cannot be what tells the two
// apart in these trees.
TreeNode file_node(const std::string& name, const ElfSpec& spec) {
  const std::vector<std::byte> bytes = build_elf(spec).bytes;
  return {name, false, {}, examine_file({bytes.data(), bytes.size()}, bytes.size(), true)};
}

// A file that is executable but no ELF file. As a tree's main program it gives no architecture,
// which makes settle_architecture look at the other nodes.
TreeNode script_node(const std::string& name) {
  const std::string text = "#!/bin/sh\n";
  return {name, false, {}, examine_file(as_bytes(text), text.size(), true)};
}

// One row a tree: its nodes, its main program, the architecture it takes
// and the files that are then foreign in it.
TEST(Aarch64Tree, TheArchitectureIsTheMainProgramsOrTheFirstProgramsAndTheOtherIsForeign) {
  // The order of the nodes matters where the main program is a script. In the third row a/libx.so
  // comes first but is a library, then bin/arm comes before bin/x86, so the tree is AArch64 and
  // both x86-64 files are foreign.
  const struct {
    const char* name;
    std::vector<TreeNode> nodes;
    std::string main;
    Architecture architecture;
    std::set<std::string> foreign;
  } cases[] = {
      {"an AArch64 main program, an x86-64 library beside it",
       {file_node("bin/app", program(EM_AARCH64)), file_node("lib/libx.so", {.soname = "libx.so"})},
       "bin/app",
       Architecture::aarch64,
       {"lib/libx.so"}},
      {"an x86-64 main program, an AArch64 program beside it",
       {file_node("bin/arm", program(EM_AARCH64)), file_node("bin/main", program(EM_X86_64))},
       "bin/main",
       Architecture::x86_64,
       {"bin/arm"}},
      {"a script main: the first program's, a library before it not counting",
       {file_node("a/libx.so", {.soname = "libx.so"}), file_node("bin/arm", program(EM_AARCH64)),
        file_node("bin/x86", program(EM_X86_64)), script_node("run")},
       "run",
       Architecture::aarch64,
       {"a/libx.so", "bin/x86"}},
      {"no program at all: x86-64", {script_node("run")}, "run", Architecture::x86_64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The nodes are copied out of the constant table because settle_architecture changes the tree
    // it is given, both its architecture and the kind of its files.
    TreeFacts tree{c.nodes, c.main, {}};
    settle_architecture(tree);
    EXPECT_EQ(tree.architecture, c.architecture);
    std::set<std::string> foreign;
    for (const TreeNode& node : tree.nodes) {
      // Collects the files set aside as foreign. Those still of kind elf must carry the tree's
      // architecture, so a file that was missed fails here by name; scripts are of neither kind.
      if (node.facts.kind == FileKind::foreign_elf) foreign.insert(node.name);
      if (node.facts.kind == FileKind::elf) EXPECT_EQ(node.facts.elf.architecture, c.architecture) << node.name;
    }
    EXPECT_EQ(foreign, c.foreign);
  }
}

// A library the program finds through an absolute RUNPATH is the
// machine's own when the directories of the tree's architecture hold it;
// those of the other architecture do not count.
TEST(Aarch64Tree, TheMachinesOwnLibrariesAreThoseOfTheTreesArchitecture) {
  // In each row the library exists at the RUNPATH and at also_at. A warning is due just when
  // also_at belongs to the other architecture: an AArch64 program gets nothing from
  // /usr/lib/x86_64-linux-gnu, so /opt/q is the one place left that finds libq.so.1.
  const struct {
    const char* name;
    std::uint16_t machine;
    const char* also_at;
    bool warned;
  } cases[] = {
      {"AArch64, also in its own directory", EM_AARCH64, "/usr/lib/aarch64-linux-gnu/libq.so.1", false},
      {"AArch64, also in x86-64's directory only", EM_AARCH64, "/usr/lib/x86_64-linux-gnu/libq.so.1", true},
      {"x86-64, also in its own directory", EM_X86_64, "/usr/lib/x86_64-linux-gnu/libq.so.1", false},
      {"x86-64, also in AArch64's directory only", EM_X86_64, "/usr/lib/aarch64-linux-gnu/libq.so.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElfSpec spec = program(c.machine, {"libq.so.1"});
    spec.runpath = "/opt/q";
    TreeFacts tree{{file_node("bin/app", spec)}, "bin/app", {}};
    settle_architecture(tree);
    // These two paths stand in for the machine's whole file system. The search asks exists_here
    // instead of the disk, so the result does not depend on what the machine running the test has
    // installed.
    const std::set<std::string> here = {"/opt/q/libq.so.1", c.also_at};
    const MachineNeeds needs =
        find_machine_needs(tree, {.exists_here = [&here](const std::string& path) { return here.contains(path); }});
    // Looks for this one warning among whatever others there are, so a further warning about the
    // tree does not fail the row.
    const bool warned = std::any_of(needs.warnings.begin(), needs.warnings.end(), [](const std::string& warning) {
      return warning.find("this machine finds only at \"/opt/q/libq.so.1\"") != std::string::npos;
    });
    EXPECT_EQ(warned, c.warned) << testing::PrintToString(needs.warnings);
  }
}

// ---------------------------------------------------------------------------
// Cross-built programs.

#if defined(AARCH64_FIXTURES_DIR)
const fs::path kFixtures = AARCH64_FIXTURES_DIR;
#else
// Stays empty when the build defined no fixture directory. why_no_cross_programs turns that into a
// reason to skip, so a test has to ask it before using a path below this one.
const fs::path kFixtures;
#endif
const fs::path kSysroot = "/usr/aarch64-linux-gnu";

// Returns why the cross-built programs cannot be used, or an empty string when they can. Both the
// fixtures and the C library below the cross root are required, since the tests resolve and carry
// the latter.
std::string why_no_cross_programs() {
  if (kFixtures.empty()) return "no AArch64 cross compiler was found when this was built";
  if (!fs::exists(kSysroot / "lib/libc.so.6")) return kSysroot.string() + " holds no AArch64 C library";
  return {};
}

// Covers the conditions of why_no_cross_programs too where an emulator is there, so a test that
// runs a program needs to ask just this one.
std::string why_cannot_emulate() {
#if defined(QEMU_AARCH64)
  return why_no_cross_programs();
#else
  return "no AArch64 user-mode emulator was found when this was built";
#endif
}

Outcome run_emulated(const fs::path& program) {
#if defined(QEMU_AARCH64)
  // Either variable could supply libraries from outside the tree and hide a wrong run path:
  // LD_LIBRARY_PATH is searched before RUNPATH, and QEMU_LD_PREFIX gives the emulator another root
  // to look in. Both are therefore passed without a value.
  return torvel_test::run_program(
      program, {.environment = {{"LD_LIBRARY_PATH", std::nullopt}, {"QEMU_LD_PREFIX", std::nullopt}},
                .wrapper = {QEMU_AARCH64}});
#else
  // Lets the file build without an emulator. The tests that call this have skipped by then,
  // because why_cannot_emulate gives a reason in such a build.
  return torvel_test::run_program(program);
#endif
}

// The program's output: its first line, and where each part came from.
struct Printed {
  std::string first;
  // Keyed by the part's name, such as "libc", with the path the program printed for it.
  std::map<std::string, std::string> from;
};

// Reads the first line whole, then the lines of the form "from NAME PATH". Other lines are passed
// over, and a name printed twice keeps its last path.
Printed split_output(const std::string& out) {
  Printed printed;
  std::istringstream lines(out);
  std::getline(lines, printed.first);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("from ")) continue;
    // The name starts at 5, after "from ". In "from libc /a/libc.so.6" the next space is at 9, so
    // the name is the 4 characters from 5 and the path starts at 10. Later spaces stay in the
    // path, and a line without this space is dropped.
    const size_t space = line.find(' ', 5);
    if (space != std::string::npos) printed.from[line.substr(5, space - 5)] = line.substr(space + 1);
  }
  return printed;
}

// Compared with the whole first line, from which getline has already taken the newline.
constexpr char kGreeting[] = "hello from the carried library, 42";

// The fixture tree: bin/program (RUNPATH $ORIGIN/../lib), lib/libcarried.so.
fs::path copy_fixture_tree(const fs::path& tree, const char* program) {
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib");
  // Either variant lands at bin/program, so the tests use one path for PIE and non-PIE alike.
  // copy_file fails on a file that exists, so the tree has to be a fresh one.
  fs::copy_file(kFixtures / "bin" / program, tree / "bin/program");
  fs::copy_file(kFixtures / "lib/libcarried.so", tree / "lib/libcarried.so");
  return tree;
}

TEST(Aarch64Needs, ACrossBuiltTreeNeedsItsLoaderAndCLibrariesAndAnX86_64FileIsNotRead) {
  if (const std::string why = why_no_cross_programs(); !why.empty()) GTEST_SKIP() << why;
  TempDir scratch;
  const fs::path tree = copy_fixture_tree(scratch.path() / "tree", "program_pie");
  // An x86-64 library put into the AArch64 tree, which must be reported as skipped and not read
  // for its needs.
  fs::copy_file(fs::path(NEEDS_FIXTURES_DIR) / "lib/libtv.so.1", tree / "lib/libtv.so.1");
  const MachineNeeds needs = find_machine_needs(gather_directory(tree, "bin/program"));
  EXPECT_EQ(needs.program_interpreters, (std::map<std::string, std::set<std::string>>{{kArmLoader, {"bin/program"}}}));
  // libcarried.so is needed by the program but lies in the tree, so it is no need of the machine.
  // The C and C++ libraries are not in the tree and remain.
  EXPECT_FALSE(needs.libraries.contains("libcarried.so"));
  EXPECT_TRUE(needs.libraries.contains("libc.so.6"));
  EXPECT_TRUE(needs.libraries.contains("libstdc++.so.6"));
  // Fatal on failure, because the next lines read the first element.
  ASSERT_EQ(needs.unread.size(), 1u);
  EXPECT_EQ(needs.unread[0].name, "lib/libtv.so.1");
  EXPECT_EQ(needs.unread[0].note, "an ELF file for x86-64, in a tree of AArch64 programs: skipped");
}

// Each cross-built program, its library, and the libraries and loader
// resolved below the cross root, rewritten into a tree as the launcher
// unpacks one: it runs under the emulator with no library prefix, every
// library from the tree.
TEST(Aarch64Rewrite, CrossBuiltProgramsRunRewrittenWithTheCrossLibrariesCarried) {
  if (const std::string why = why_cannot_emulate(); !why.empty()) GTEST_SKIP() << why;
  // Both kinds are rewritten because a PIE can be loaded anywhere, while a non-PIE is linked to
  // fixed addresses that the rewriting has to leave as they are.
  for (const char* variant : {"program_pie", "program_no_pie"}) {
    SCOPED_TRACE(variant);
    TempDir scratch;
    const fs::path source = copy_fixture_tree(scratch.path() / "source", variant);
    const TreeFacts facts = gather_directory(source, "bin/program");
    ASSERT_EQ(facts.architecture, Architecture::aarch64);
    // The libraries are looked up below the cross root and not in the directories of the machine
    // running the test. The message below calls front() on a failure alone, so an empty list is
    // not read.
    const MachineLibraries libraries = resolve_machine_libraries(facts, {.root = kSysroot});
    ASSERT_TRUE(libraries.unfound.empty()) << describe(libraries.unfound.front());
    std::set<std::string> names;
    for (const CarriedLibrary& library : libraries.carried) names.insert(library.name);
    // The least that must be carried. Further libraries are allowed, since the set is not compared
    // whole.
    for (const char* name : {"ld-linux-aarch64.so.1", "libc.so.6", "libstdc++.so.6", "libgcc_s.so.1"}) {
      EXPECT_TRUE(names.contains(name)) << name;
    }

    // Resolves links in the scratch path first, as the temporary directory may be reached through
    // one. The paths the program prints are compared in canonical form later, so the expected ones
    // must be canonical too.
    const fs::path app = fs::canonical(scratch.path()) / "app";
    const fs::path carried = app / kCarriedDirectory;
    const fs::path loader = carried / "ld-linux-aarch64.so.1";
    // Rewrites one object with the given run path, writes it out and checks the added segment. A
    // failed ASSERT leaves just this lambda and not the test, which is why HasFatalFailure is
    // asked after the last call.
    auto rewrite_into = [&](const fs::path& from, const fs::path& to, const std::string& run_path) {
      const std::string original = read_file(from);
      ElfRewriteOutcome outcome = rewrite_elf(as_bytes(original), {run_path});
      ASSERT_TRUE(outcome.rewritten) << from << ": " << outcome.refusal;
      RewrittenElf& rewritten = *outcome.rewritten;
      // Set for an object whose interpreter is to be replaced. The path is filled in as a separate
      // step and is absolute, because the kernel takes PT_INTERP literally and does not expand
      // $ORIGIN in it.
      if (rewritten.interpreter_room) {
        ASSERT_TRUE(fill_interpreter_room(rewritten.bytes, *rewritten.interpreter_room, loader.string()));
      }
      const std::string bytes(reinterpret_cast<const char*>(rewritten.bytes.data()), rewritten.bytes.size());
      write_file(to, bytes, 0755);
      // The new segment, last, is aligned as the object's own are.
      const auto& header = *reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
      const Elf64_Phdr* added = nullptr;
      for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        const auto* segment = reinterpret_cast<const Elf64_Phdr*>(bytes.data() + header.e_phoff) + i;
        // Overwritten at each loadable segment, so the last one in the table remains.
        if (segment->p_type == PT_LOAD) added = segment;
      }
      ASSERT_NE(added, nullptr);
      // 65536 bytes is 64 KiB, the largest page size of AArch64 Linux; a smaller alignment could
      // not be mapped on a kernel with such pages.
      EXPECT_EQ(added->p_align, 65536u) << from;
      // ELF requires address and file offset to agree modulo the alignment, since segments are
      // mapped by whole pages.
      EXPECT_EQ(added->p_vaddr % 65536, added->p_offset % 65536) << from;
    };
    for (const CarriedLibrary& library : libraries.carried) {
      // The slash keeps a sibling directory whose name merely begins like the cross root from
      // passing.
      EXPECT_TRUE(library.file.native().starts_with(kSysroot.native() + "/")) << library.file;
      // The loader is copied byte for byte: it is what resolves the other libraries and needs no
      // run path itself.
      if (library.reason == CarryReason::program_loader) {
        write_file(loader, read_file(library.file), 0755);
      } else {
        // The carried libraries lie side by side in one directory, so each finds the others
        // through its own.
        rewrite_into(library.file, carried / library.name, "$ORIGIN");
      }
    }
    // carried_run_path is given the file's name within the tree, not its path on disk, so the run
    // path holds wherever the tree is put.
    rewrite_into(source / "lib/libcarried.so", app / "lib/libcarried.so", carried_run_path("lib/libcarried.so"));
    rewrite_into(source / "bin/program", app / "bin/program", carried_run_path("bin/program"));
    // Stops here if a rewrite failed, as the program would otherwise run from an incomplete tree
    // and fail with a misleading message.
    if (HasFatalFailure()) return;

    const Outcome run = run_emulated(app / "bin/program");
    ASSERT_TRUE(run.exited() && run.exit_code() == 0) << run.out << run.err;
    const Printed printed = split_output(run.out);
    EXPECT_EQ(printed.first, kGreeting);
    for (const auto& [what, file] : std::map<std::string, fs::path>{{"greeting", app / "lib/libcarried.so"},
                                                                    {"libstdc++", carried / "libstdc++.so.6"},
                                                                    {"libc", carried / "libc.so.6"}}) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(printed.from.contains(what)) << run.out;
      // A path found through $ORIGIN/../lib may be printed as app/bin/../lib/libcarried.so;
      // normalizing it gives app/lib/libcarried.so. Equality then shows that the library came from
      // the tree and not from the cross root.
      EXPECT_EQ(fs::weakly_canonical(printed.from.at(what)), file);
    }
  }
}

// ---------------------------------------------------------------------------
// torvel-pack.

Outcome torvel_pack(const std::vector<std::string>& arguments) {
  return torvel_test::run_program(torvel_test::torvel_pack_program(), {.arguments = arguments});
}

// A tree whose main program is a script starting the AArch64 program.
fs::path make_script_tree(const fs::path& tree) {
  copy_fixture_tree(tree, "program_pie");
  // The expansion cuts the script's own path at its last slash, so /x/run starts /x/bin/program
  // and passes its arguments on. It works from any current directory.
  write_file(tree / "run", "#!/bin/sh\nexec \"${0%/*}/bin/program\" \"$@\"\n", 0755);
  return tree;
}

TEST(Aarch64Pack, SelfContainedBelowASysrootExtractsToATreeThatRunsAndIsRefusedWithoutOne) {
  // Packing and extracting need no emulator, so the test asks for one only before it runs the
  // program.
  if (const std::string why = why_no_cross_programs(); !why.empty()) GTEST_SKIP() << why;
  TempDir scratch;
  const fs::path tree = make_script_tree(scratch.path() / "tree");
  const std::string block = (scratch.path() / "app.block").string();

  // The refusal has to name both the architecture and the option that would help.
  const Outcome refused = torvel_pack({"block", tree.string(), "--main", "run", "-o", block, "--self-contained"});
  EXPECT_TRUE(refused.exited() && refused.exit_code() != 0);
  EXPECT_NE(refused.err.find("for AArch64"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--sysroot DIR"), std::string::npos) << refused.err;
  const Outcome alone =
      torvel_pack({"block", tree.string(), "--main", "run", "-o", block, "--sysroot", kSysroot.string()});
  EXPECT_NE(alone.err.find("--sysroot is only for --self-contained"), std::string::npos) << alone.err;

  const Outcome packed = torvel_pack({"block", tree.string(), "--main", "run", "-o", block, "--self-contained",
                                      "--sysroot", kSysroot.string(), "--quiet"});
  ASSERT_TRUE(packed.exited() && packed.exit_code() == 0) << packed.err;
  // The loader and the C and C++ libraries are now in the block, so the one thing still needed is
  // the shell that the main script names.
  const Outcome needs = torvel_pack({"needs", block, "--quiet"});
  EXPECT_EQ(needs.out, "needs from the machine: /bin/sh\n") << needs.err;

  const fs::path extracted = scratch.path() / "extracted";
  const Outcome extract = torvel_pack({"extract", block, extracted.string(), "--quiet"});
  ASSERT_TRUE(extract.exited() && extract.exit_code() == 0) << extract.err;
  if (const std::string why = why_cannot_emulate(); !why.empty()) GTEST_SKIP() << why;
  // Starts the ELF program directly and not the main script, because a user-mode emulator loads an
  // ELF file and not a shell script.
  const Outcome run = run_emulated(extracted / "bin/program");
  ASSERT_TRUE(run.exited() && run.exit_code() == 0) << run.out << run.err;
  const Printed printed = split_output(run.out);
  EXPECT_EQ(printed.first, kGreeting);
  const fs::path carried = fs::canonical(extracted) / kCarriedDirectory;
  // at() throws for a part the program did not print, which gtest reports as a failure of the
  // test.
  EXPECT_EQ(fs::weakly_canonical(printed.from.at("libc")), carried / "libc.so.6");
  EXPECT_EQ(fs::weakly_canonical(printed.from.at("libstdc++")), carried / "libstdc++.so.6");
}

// needs with --sysroot looks for the machine's libraries below it: a
// library an absolute RUNPATH finds only there is warned about.
TEST(Aarch64Pack, NeedsLooksForTheMachinesLibrariesBelowTheSysroot) {
  TempDir scratch;
  ElfSpec spec = program(EM_AARCH64, {"libq.so.1"});
  // The run without --sysroot relies on this directory not existing on the real machine, hence a
  // name of the test's own.
  spec.runpath = "/opt/torvel-test-q";
  const std::vector<std::byte> bytes = build_elf(spec).bytes;
  const fs::path tree = scratch.path() / "tree";
  // The length is passed explicitly because an ELF image holds zero bytes.
  write_file(tree / "bin/app", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0755);
  const fs::path root = scratch.path() / "root";
  // An empty file is enough: the expected warning depends on the library being there, not on its
  // contents.
  write_file(root / "opt/torvel-test-q/libq.so.1", "");
  // The path is the one the program would use, without the sysroot in front of it.
  const std::string warning = "which this machine finds only at \"/opt/torvel-test-q/libq.so.1\"";

  const Outcome plain = torvel_pack({"needs", tree.string(), "--main", "bin/app"});
  ASSERT_TRUE(plain.exited() && plain.exit_code() == 0) << plain.err;
  EXPECT_EQ(plain.err.find(warning), std::string::npos) << plain.err;
  const Outcome rooted = torvel_pack({"needs", tree.string(), "--main", "bin/app", "--sysroot", root.string()});
  ASSERT_TRUE(rooted.exited() && rooted.exit_code() == 0) << rooted.err;
  EXPECT_NE(rooted.err.find(warning), std::string::npos) << rooted.err;
  EXPECT_NE(rooted.out.find("  /lib/ld-linux-aarch64.so.1  (PT_INTERP) for bin/app\n"), std::string::npos)
      << rooted.out;

  const Outcome missing = torvel_pack({"needs", tree.string(), "--sysroot", (scratch.path() / "none").string()});
  EXPECT_NE(missing.err.find("is not a directory"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace torvel::pack
