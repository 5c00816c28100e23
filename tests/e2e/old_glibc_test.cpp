// An older Debian machine (its glibc older than the one the applications
// were built against), made in the build tree by `make test-old-glibc`.
// The self-contained C++ and Python applications run there, per run and
// from the cache, and what they start of the machine's own sees no
// variable of the loader's; the same Python tree packed plainly cannot
// start there, for the C library's version.
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "harness.h"
#include "self_contained_apps.h"
#include "tests/support/machine_root.h"

using namespace torvel_test;

namespace {

const fs::path kMachine = TORVEL_OLD_GLIBC_ROOT;

// Why the machine is missing: what scripts/make-old-glibc-root wrote when
// it could fetch no suite, or the target that makes it.
std::string why_no_machine() {
  if (fs::exists(kMachine / ".suite")) return "";
  const std::string why = read_file(kMachine.string() + ".why");
  return why.empty() ? kMachine.string() + " is missing: `make test-old-glibc` makes it" : why;
}

class OldGlibcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized_build()) GTEST_SKIP() << "the sanitizer build links launchers dynamically";
    if (const std::string why = why_roots_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = why_no_machine(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = why_no_python_tree(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(kMachine / fs::path(placement_.home).relative_path());
    fs::permissions(kMachine / fs::path(own_directory_).relative_path(), fs::perms(0755));
    RecordProperty("machine", read_file(kMachine / ".suite"));
  }

  // The machine is shared by every test process: each keeps what it puts
  // there below a directory of its own, and takes it away.
  void TearDown() override { fs::remove_all(kMachine / fs::path(own_directory_).relative_path()); }

  const std::string own_directory_ = "/torvel-test-" + std::to_string(getpid());
  const Placement placement_ = {.launcher = own_directory_ + "/app", .home = own_directory_ + "/home"};
};

class OldGlibcRunTest : public OldGlibcTest, public ::testing::WithParamInterface<std::tuple<Application, Copy>> {};

TEST_P(OldGlibcRunTest, RunsAndWhatItStartsOfTheMachineSeesNothingOfIt) {
  const auto [application, copy] = GetParam();
  const MachineProgram shell = {.command = {"/bin/sh", "-c", "echo loader variables: $(env | grep -c ^LD_)"},
                                .output = "loader variables: 0\n"};
  check_application_runs(application, copy, kMachine, shell, placement_);
}

INSTANTIATE_TEST_SUITE_P(Applications, OldGlibcRunTest,
                         ::testing::Combine(::testing::Values(Application::kCxx, Application::kPython),
                                            ::testing::Values(Copy::kPerRun, Copy::kCached)),
                         [](const auto& info) {
                           return std::string(application_name(std::get<0>(info.param))) +
                                  copy_name(std::get<1>(info.param));
                         });

// The machine's loader finds its own C library, too old for the program,
// and stops it with the loader's own message and status.
TEST_F(OldGlibcTest, ThePythonTreePackedPlainlyCannotStartThere) {
  fs::copy_file(plain_python_launcher(), kMachine / fs::path(placement_.launcher).relative_path());
  const Outcome outcome = run_in_root(kMachine, placement_.launcher, {.environment = {{"HOME", placement_.home}}});
  EXPECT_TRUE(outcome.exited() && outcome.exit_code() != 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(std::regex_search(outcome.err, std::regex("/python/bin/python3[.0-9]*: /lib/x86_64-linux-gnu/libc\\.so\\.6: "
                                                        "version `GLIBC_2\\.[0-9]+' not found")))
      << outcome.err;
}

}  // namespace
