/*
 * Packs two sample applications, runs them inside a given root directory and compares what they
 * print, byte for byte, with a text built for that run. check_application_runs drives it: it takes
 * a launcher, packed on first request, copies it into the root, reads the unpacking directory from
 * the first line of the run's output and feeds it to expected_output. Launchers and the Python
 * tree sit in function-local statics below one temporary directory, so later calls reuse them.
 * why_no_python_tree has to return an empty string before a Python launcher is asked for, since
 * making the tree throws when the runtime is missing.
 */
#include "self_contained_apps.h"

#include <map>
#include <memory>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"
#include "tests/support/machine_root.h"

namespace torvel_test {

namespace {

constexpr char kPythonProgram[] = "/usr/bin/python3";

// The script of the Python tree: every module below loads an extension of
// the runtime's that takes a library from the machine it was built on; a
// child of the same interpreter and, given a command, the machine's shell.
constexpr char kPythonScript[] = R"script(import ctypes, decimal, hashlib, os, shlex, sqlite3, ssl, subprocess, sys, zlib
print("executable", sys.executable)
print("ssl", ssl.OPENSSL_VERSION.split()[0], type(ssl.create_default_context()).__name__)
print("sqlite3", sqlite3.connect(":memory:").execute("select 6 * 7").fetchone()[0])
print("ctypes", ctypes.CDLL("libc.so.6").getpid() == os.getpid())
print("hashlib", hashlib.sha256(b"abc").hexdigest()[:16])
print("zlib", len(zlib.decompress(zlib.compress(b"z" * 4096))))
print("decimal", decimal.Decimal("1.1") + decimal.Decimal("2.2"))
print("loader variables", sorted(name for name in os.environ if name.startswith("LD_")))
child = subprocess.run([sys.executable, "-c", "import sys, zlib; print(sys.executable)"],
                       capture_output=True, text=True)
print("child", child.returncode, repr(child.stdout), repr(child.stderr), flush=True)
if len(sys.argv) > 1:
    print("system", os.waitstatus_to_exitcode(os.system(shlex.join(sys.argv[1:]))))
)script";

// The Debian runtime as its package installs it: the program, the link
// naming it, and its library directory, at python/bin and python/lib.
fs::path python_library_directory() {
  // canonical follows the link to the real file: if python3 points to python3.12, the result is
  // /usr/lib/python3.12. It throws when the program does not exist.
  return fs::path("/usr/lib") / fs::canonical(kPythonProgram).filename();
}

fs::path make_python_tree(const fs::path& tree) {
  fs::create_directories(tree / "python/bin");
  fs::create_directories(tree / "python/lib");
  const fs::path program = fs::canonical(kPythonProgram);
  // Copied as a link, so a target given as a bare file name resolves to the program copied beside
  // it on the next line. copy_symlink throws if the source is not a link.
  fs::copy_symlink(kPythonProgram, tree / "python/bin" / fs::path(kPythonProgram).filename());
  fs::copy_file(program, tree / "python/bin" / program.filename());
  // copy_symlinks keeps links inside the library as links; without it they would be followed and
  // their targets copied instead.
  fs::copy(python_library_directory(), tree / "python/lib" / python_library_directory().filename(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write_file(tree / "app/main.py", kPythonScript);
  return tree;
}

// Where the launchers of this test process are packed, and the Python
// tree, made once.
const fs::path& work_directory() {
  static const std::unique_ptr<TempDir> work = std::make_unique<TempDir>();
  return work->path();
}

const fs::path& python_tree() {
  static const fs::path tree = make_python_tree(work_directory() / "python-tree");
  return tree;
}

// Each launcher once per test process, in a directory of its own so that
// every one is "app".
const fs::path& packed(Application application, Copy copy, bool self_contained) {
  using Key = std::tuple<Application, Copy, bool>;
  // References into a std::map stay valid when entries are added, so callers may keep the path
  // returned.
  static std::map<Key, fs::path> launchers;
  const Key key{application, copy, self_contained};
  if (const auto it = launchers.find(key); it != launchers.end()) return it->second;
  std::vector<std::string> options = {"--level", "1"};
  if (self_contained) options.push_back("--self-contained");
  if (copy == Copy::kCached) options.push_back("--cache");
  // Nothing is erased from the map, so its size is an unused number: the first launcher goes to 0,
  // the second to 1. If packing throws, no entry is added, and the next request tries again in the
  // same directory.
  const fs::path directory = work_directory() / std::to_string(launchers.size());
  fs::create_directories(directory);
  if (application == Application::kCxx) {
    return launchers[key] = pack_tree(TORVEL_CXX_TREE_PATH, "bin/app", directory / "app", options);
  }
  const std::string main = "python/bin/" + fs::path(kPythonProgram).filename().string();
  // --argv0 with the link's path is what sys.executable later shows. -E ignores PYTHON* variables
  // and -s leaves out the user's site directory, so the host's settings do not change the output.
  // The script comes last, so that what a run adds arrives as sys.argv[1:].
  options.insert(options.end(), {"--argv0", "{DIR}/" + main, "--arg", "-E", "--arg", "-s", "--arg", "{DIR}/app/main.py"});
  return launchers[key] = pack_tree(python_tree(), main, directory / "app", options);
}

// Everything a run shows once the directory it was unpacked into is known.
std::string expected_output(Application application, const std::string& directory,
                            const MachineProgram& machine_program) {
  if (application == Application::kCxx) {
    std::string shown;
    for (const char* run : {"run 1 ", "run 2 "}) {
      shown += run + ("exe " + directory + "/bin/app\n");
      shown += run + std::string("hello, machine (caught: thrown in libgreet)\n");
      shown += run + std::string("zlib round trip ok\n");
    }
    return shown + machine_program.output;
  }
  const std::string executable = directory + "/python/bin/" + fs::path(kPythonProgram).filename().string();
  // The script prints the child's output with repr, so its newline appears here as a backslash and
  // an n inside quotes, followed by '' for an empty stderr.
  std::string shown = "executable " + executable +
                      "\n"
                      "ssl OpenSSL SSLContext\n"
                      "sqlite3 42\n"
                      "ctypes True\n"
                      "hashlib ba7816bf8f01cfea\n"
                      "zlib 4096\n"
                      "decimal 3.3\n"
                      "loader variables []\n"
                      "child 0 '" +
                      executable + "\\n' ''\n";
  if (machine_program.command.empty()) return shown;
  // The script flushes before it calls the shell, so the machine program's output falls between
  // the child line and the status. With no output and status 127 only "system 127" follows.
  return shown + machine_program.output + "system " + std::to_string(machine_program.shell_status) + "\n";
}

// The first line names the directory the run was unpacked into: the
// program's own file, or the interpreter's.
std::string unpacked_directory(Application application, Copy copy, const Placement& placement,
                               const std::string& output) {
  // A regular expression, not a path: placement.home goes in unescaped, so characters special to a
  // regex would act as such.
  const std::string directory = copy == Copy::kPerRun
                                    ? "/tmp/" + run_name_pattern()
                                    : placement.home + "/\\.cache/torvel-onefile/app-[0-9a-f]{32}";
  const std::string first_line =
      application == Application::kCxx ? "run 1 exe (" + directory + ")/bin/app\n"
                                       : "executable (" + directory + ")/python/bin/[^/\n]+\n";
  std::smatch match;
  // The text returned on a mismatch is no directory, so the caller's comparison of the whole
  // output fails and displays it.
  if (!std::regex_search(output, match, std::regex("^" + first_line))) return "<no unpacked directory in the output>";
  return match[1];
}

}  // namespace

const char* application_name(Application application) {
  return application == Application::kCxx ? "Cxx" : "Python";
}

const char* copy_name(Copy copy) { return copy == Copy::kPerRun ? "PerRun" : "Cached"; }

std::string why_no_python_tree() {
  // Tested first because python_library_directory throws when the program is missing.
  if (!fs::exists(kPythonProgram)) return std::string(kPythonProgram) + " is missing: scripts/install-deps installs python3";
  if (!fs::is_directory(python_library_directory())) {
    return python_library_directory().string() + ", the library of " + kPythonProgram + ", is missing";
  }
  return "";
}

const fs::path& self_contained_launcher(Application application, Copy copy) {
  return packed(application, copy, true);
}

const fs::path& plain_python_launcher() { return packed(Application::kPython, Copy::kPerRun, false); }

void check_application_runs(Application application, Copy copy, const fs::path& root,
                            const MachineProgram& machine_program, const Placement& placement) {
  // relative_path drops the leading slash; joining root with the absolute "/app" would discard
  // root and give "/app" on the host.
  const fs::path launcher = root / fs::path(placement.launcher).relative_path();
  fs::create_directories(launcher.parent_path());
  fs::copy_file(self_contained_launcher(application, copy), launcher, fs::copy_options::overwrite_existing);
  const RunOptions options = {.arguments = machine_program.command,
                              .environment = {{"HOME", placement.home}}};
  // The second run uses the same root and HOME with nothing cleared in between, so it finds the
  // copy the first one made.
  const int runs = copy == Copy::kCached ? 2 : 1;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE(run == 1 ? "the first run" : "a run from the cached copy");
    const Outcome outcome = run_in_root(root, placement.launcher, options);
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // The name of a per-run directory is not known beforehand, so it is taken from the output, and
    // every later mention of it must then agree.
    const std::string directory = unpacked_directory(application, copy, placement, outcome.out);
    EXPECT_EQ(outcome.out, expected_output(application, directory, machine_program));
    EXPECT_EQ(listing(root / "tmp"), std::vector<std::string>{});
  }
}

std::string needs_summary(const fs::path& launcher) {
  const Outcome outcome = run_program(torvel_pack_program(), {.arguments = {"needs", launcher.string(), "--quiet"}});
  // A failed expectation does not stop the function, so the caller still gets whatever was
  // printed.
  EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
  return outcome.out;
}

}  // namespace torvel_test
