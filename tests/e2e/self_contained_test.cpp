// Applications packed --self-contained run on machines that have none of
// what they were built against: a root holding nothing but the launcher,
// and a root without glibc (musl and busybox). A C++ program with a
// library of its own, the C++ library and zlib, and a Python runtime tree,
// each unpacked per run and into the cache. Each starts, at its end, a
// program of the machine's own, which runs with the machine's loader and
// sees no variable of the loader's; and torvel-pack says the application
// needs nothing from the machine.
#include <sstream>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"
#include "self_contained_apps.h"
#include "tests/support/machine_root.h"

using namespace torvel_test;

namespace {

enum class Machine { kEmpty, kMusl };

// The machine's own program, where the musl root holds it.
constexpr char kProbeInside[] = "/usr/bin/musl-probe";

struct Case {
  Machine machine;
  Application application;
  Copy copy;
};

std::string case_name(const Case& c) {
  return std::string(c.machine == Machine::kEmpty ? "EmptyRoot" : "MuslRoot") + application_name(c.application) +
         copy_name(c.copy);
}
// The case in the names ctest shows, rather than its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << case_name(c); }

class SelfContainedTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (sanitized_build()) GTEST_SKIP() << "the sanitizer build links launchers dynamically";
    if (const std::string why = why_roots_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    if (GetParam().application == Application::kPython) {
      if (const std::string why = why_no_python_tree(); !why.empty()) GTEST_SKIP() << why;
    }
    if (GetParam().machine == Machine::kMusl) {
      if (const std::string why = why_no_musl_root(); !why.empty()) GTEST_SKIP() << why;
      if (std::string(TORVEL_MUSL_PROBE_PATH).empty()) GTEST_SKIP() << "the build was configured without musl-gcc";
    }
  }

  // The machine, with an empty home directory for the cache, and the
  // program of its own the application starts there.
  fs::path make_machine() {
    RootContents contents;
    if (GetParam().machine == Machine::kMusl) {
      contents = musl_root_contents();
      contents.files.push_back({kProbeInside, TORVEL_MUSL_PROBE_PATH});
    }
    const fs::path root = make_root(sandbox_ / "root", contents);
    fs::create_directory(root / "root");
    return root;
  }

  // In the empty root nothing of the machine's own can start: the shell
  // os.system asks for is missing, and says so by its status.
  MachineProgram machine_program() const {
    const bool python = GetParam().application == Application::kPython;
    if (GetParam().machine == Machine::kEmpty) {
      return python ? MachineProgram{.command = {"true"}, .shell_status = 127} : MachineProgram{};
    }
    const std::string argument = python ? "from python" : "from c++";
    return {.command = {kProbeInside, argument},
            .output = std::string("argv ") + kProbeInside + "\nargv " + argument + "\n"};
  }

  Sandbox sandbox_;
};

TEST_P(SelfContainedTest, RunsAndWhatItStartsOfTheMachineSeesNothingOfIt) {
  check_application_runs(GetParam().application, GetParam().copy, make_machine(), machine_program());
}

INSTANTIATE_TEST_SUITE_P(Machines, SelfContainedTest,
                         ::testing::Values(Case{Machine::kEmpty, Application::kCxx, Copy::kPerRun},
                                           Case{Machine::kEmpty, Application::kCxx, Copy::kCached},
                                           Case{Machine::kEmpty, Application::kPython, Copy::kPerRun},
                                           Case{Machine::kEmpty, Application::kPython, Copy::kCached},
                                           Case{Machine::kMusl, Application::kCxx, Copy::kPerRun},
                                           Case{Machine::kMusl, Application::kCxx, Copy::kCached},
                                           Case{Machine::kMusl, Application::kPython, Copy::kPerRun},
                                           Case{Machine::kMusl, Application::kPython, Copy::kCached}),
                         [](const auto& info) { return case_name(info.param); });

// What the report says the application needs: of the C++ program, nothing;
// of the Python tree, no library, loader or C library version, only the
// interpreters named by "#!" lines of scripts in its library, which it
// never runs.
TEST(SelfContainedNeedsTest, NothingButTheKernelOrTheInterpretersOfScriptsItHolds) {
  EXPECT_EQ(needs_summary(self_contained_launcher(Application::kCxx, Copy::kPerRun)),
            "needs from the machine: nothing but the kernel\n");

  if (const std::string why = why_no_python_tree(); !why.empty()) GTEST_SKIP() << why;
  const Outcome report = run_program(
      torvel_pack_program(), {.arguments = {"needs", self_contained_launcher(Application::kPython, Copy::kPerRun)}});
  EXPECT_EQ(report.exit_code(), 0) << report.err;
  std::istringstream lines(report.out);
  std::string group;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ")) {
      group = line;
      EXPECT_TRUE(line == "interpreters:" || line == "interpreters the tree carries:" ||
                  line.starts_with("needs from the machine: "))
          << line;
    } else if (group == "interpreters:") {
      EXPECT_NE(line.find("(\"#!\")"), std::string::npos) << line;
    }
  }
  EXPECT_NE(report.out.find("\nneeds from the machine: /"), std::string::npos) << report.out;
}

}  // namespace
