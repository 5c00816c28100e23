// Expanding a directory spec: keys in any case, unknown, empty, open or
// overlong keys, trailing slashes trimmed from what a key added, each
// key's value (TEMP, HOME, CACHE_DIR, PID, TIME_US, TIME, RANDOM, PROGRAM,
// PROGRAM_DIR, PROGRAM_BASE), every key of the shared list expanded,
// values generated once, published in the environment and reused, and the
// output filled to the last character of its capacity and refused one
// beyond.
#include "lowlevel/expand_spec.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lowlevel/password_file.h"
#include "lowlevel/random_token.h"
#include "lowlevel/self_path.h"
#include "lowlevel/spec_keys.h"
#include "tests/support/files.h"

namespace {

// Runs expand_spec under controlled conditions and compares both its verdict and the text it
// leaves in the buffer. The fixture puts its own clock and random file behind the globals the
// expansion reads, clears the environment variables involved, and restores all of it after each
// case, because cases may share one process. Tables of rows go through one parameterised body that
// sets the row's variables, then its program path, then expands. The tests at the end use the same
// fixture directly for what a row cannot hold, such as several expansions in sequence.
constexpr char kTargetSpec[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";

// Every variable the expansion reads or writes: unset for each case unless
// the case sets it.
const char* const kSpecVariables[] = {
    "TMPDIR", "HOME", "XDG_CACHE_HOME", "TORVEL_ONEFILE_PARENT",
    "TORVEL_ONEFILE_TIME_US", "TORVEL_ONEFILE_START", "TORVEL_ONEFILE_RANDOM", "XDG_RUNTIME_DIR",
};

// The clock the expansion sees: 5 µs after a full second unless a test
// moves it; every reading is counted.
struct timeval fake_now = {1700000000, 5};
// SetUp resets this to zero, so a test may compare the plain count or the difference between two
// points.
int clock_readings = 0;
// Stands in for the function behind spec_clock, so its signature must match that pointer. It
// returns 0, the success value of gettimeofday.
int read_fake_clock(struct timeval* now) {
  ++clock_readings;
  *now = fake_now;
  return 0;
}

struct EnvSetting {
  const char* name;
  std::string value;
};

std::string text_of(char c, size_t n) { return std::string(n, c); }

// Sets the environment, clock, random source and own path for one test
// and puts everything back afterwards.
class SpecFixture : public testing::Test {
 protected:
  // Saves each piece of global state before replacing it. The own-path cache is saved but not
  // changed here, so a test that never calls set_self_path still expands the real path of the test
  // program.
  void SetUp() override {
    for (const char* name : kSpecVariables) {
      const char* value = getenv(name);
      // An unset variable is kept as nullopt and an empty one as "", because TearDown must bring
      // back an empty variable as empty and not remove it.
      saved_env_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    memcpy(saved_self_path_, self_path_cache, sizeof saved_self_path_);
    saved_clock_ = spec_clock;
    spec_clock = read_fake_clock;
    fake_now = {1700000000, 5};
    clock_readings = 0;
    // Eight 0xff bytes give the token "__________8".
    torvel_test::write_file(random_file_, std::string(8, '\xff'));
    saved_random_path_ = random_device_path;
    // The global now points into random_file_'s own buffer, so that string must not change or go
    // away before TearDown restores the old pointer. As a fixture member it outlives TearDown.
    random_device_path = random_file_.c_str();
  }

  void TearDown() override {
    // Entry i of saved_env_ belongs to name i of kSpecVariables, since SetUp pushes exactly one
    // entry per name in the same order. A variable skipped in SetUp would shift all values after
    // it.
    for (size_t i = 0; i < std::size(kSpecVariables); ++i) {
      if (saved_env_[i]) {
        setenv(kSpecVariables[i], saved_env_[i]->c_str(), 1);
      } else {
        unsetenv(kSpecVariables[i]);
      }
    }
    memcpy(self_path_cache, saved_self_path_, sizeof saved_self_path_);
    spec_clock = saved_clock_;
    random_device_path = saved_random_path_;
  }

  static void set_self_path(const char* path) {
    // The length must be strictly below the array size, which leaves the terminator its byte and
    // bounds the strcpy. A failed assertion leaves this function only; the calling test runs on
    // with the old path.
    ASSERT_LT(strlen(path), sizeof self_path_cache);
    strcpy(self_path_cache, path);
  }

  struct Result {
    bool expanded;
    std::string output;
  };

  // Expands into a buffer with guard bytes behind the capacity, which must
  // stay untouched.
  static Result expand(const std::string& spec, size_t capacity = 4096) {
    // Filling with '#' makes a missing terminator visible: the text would then run on into the
    // guard bytes and its length would reach the capacity. The string's own terminator behind the
    // guard still bounds the read.
    std::string buffer(capacity + 16, '#');
    bool expanded = expand_spec(buffer.data(), spec.c_str(), capacity);
    std::string output = buffer.c_str();
    EXPECT_LT(output.size(), capacity);
    EXPECT_EQ(buffer.substr(capacity), std::string(16, '#')) << "written past the capacity";
    return {expanded, output};
  }

  // Gives an unset variable a text of its own, so that it can be compared like a value and no
  // string is built from a null pointer.
  static std::string env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "(unset)";
  }

 private:
  torvel_test::TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in order of
  // declaration.
  std::string random_file_ = dir_ / "random";
  std::vector<std::optional<std::string>> saved_env_;
  char saved_self_path_[sizeof self_path_cache];
  int (*saved_clock_)(struct timeval*) = nullptr;
  const char* saved_random_path_ = nullptr;
};

// Rows name their fields with designated initialisers, which C++ requires in declaration order. A
// new field therefore has to go where the existing rows can still skip it, and it needs a default
// that suits them.
struct SpecCase {
  std::string label;
  std::string spec;
  std::vector<EnvSetting> env;
  bool expanded;
  std::string output;
  // Counts the terminator: a capacity of 5 holds four characters of text.
  size_t capacity = 4096;
  // Null leaves the own-path cache as it is; rows with a PROGRAM key set it, apart from those that
  // do not depend on the path.
  const char* self_path = nullptr;
};

// GoogleTest finds this overload by argument lookup and prints the label in failure messages in
// place of a dump of the struct's bytes.
void PrintTo(const SpecCase& row, std::ostream* os) { *os << row.label; }

class ExpandSpecTest : public SpecFixture, public testing::WithParamInterface<SpecCase> {};

TEST_P(ExpandSpecTest, Expands) {
  const SpecCase& row = GetParam();
  for (const EnvSetting& setting : row.env) setenv(setting.name, setting.value.c_str(), 1);
  if (row.self_path != nullptr) set_self_path(row.self_path);

  Result result = expand(row.spec, row.capacity);

  EXPECT_EQ(result.expanded, row.expanded);
  // Compared for refused specs too, which pins down what a failure leaves behind: the text
  // finished before the failing key, still terminated. "a{}b" is refused with "a" in the buffer.
  EXPECT_EQ(result.output, row.output);
}

const std::string kLongKey = text_of('x', 2000);
// With the built-in spec, what follows TMPDIR is "/onefile_812_000005_"
// and the 11-character token: 31 characters.
const std::string kLongestTmpdir = "/" + text_of('t', 4095 - 31 - 1);
// 4,065 characters. The text up to the last underscore adds 20 and ends at 4,085, which leaves ten
// of the 4,095 usable characters for an 11-character token.
const std::string kTmpdirOneLonger = kLongestTmpdir + "t";

// A key counts when its closing brace arrives. Until then another "{" drops what was collected, so
// "{X{TEMP}" expands TEMP, and the end of the spec drops it without an error. That is why 2,000
// characters after a brace do no harm unless "}" follows them. Labels become test names, so they
// must be unique within a table and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scan, ExpandSpecTest, testing::Values(
    SpecCase{.label = "EmptySpec", .spec = "", .expanded = true, .output = ""},
    SpecCase{.label = "NoBraces", .spec = "abc/def_1", .expanded = true, .output = "abc/def_1"},
    SpecCase{.label = "KeyInLowerCase", .spec = "{temp}", .env = {{"TMPDIR", "/t"}},
             .expanded = true, .output = "/t"},
    SpecCase{.label = "KeysInMixedCase", .spec = "{Temp}/{pId}",
             .env = {{"TMPDIR", "/t"}, {"TORVEL_ONEFILE_PARENT", "812"}}, .expanded = true,
             .output = "/t/812"},
    SpecCase{.label = "UnknownKey", .spec = "a{TEMPX}b", .expanded = false, .output = "a"},
    SpecCase{.label = "EmptyKey", .spec = "a{}b", .expanded = false, .output = "a"},
    SpecCase{.label = "OpenKeyDroppedAtEnd", .spec = "abc{TEMP", .expanded = true, .output = "abc"},
    SpecCase{.label = "SecondBraceRestartsKey", .spec = "{X{TEMP}", .env = {{"TMPDIR", "/t"}},
             .expanded = true, .output = "/t"},
    SpecCase{.label = "CloseBraceWithoutKeyIsLiteral", .spec = "a}b{TEMP}}",
             .env = {{"TMPDIR", "/t"}}, .expanded = true, .output = "a}b/t}"},
    SpecCase{.label = "BracesInValueStayVerbatim", .spec = "{TEMP}",
             .env = {{"TMPDIR", "/{HOME}"}}, .expanded = true, .output = "/{HOME}"},
    SpecCase{.label = "LongKeyRestartedByBrace", .spec = "{" + kLongKey + "{TEMP}",
             .env = {{"TMPDIR", "/t"}}, .expanded = true, .output = "/t"},
    SpecCase{.label = "LongKeyOpenAtEnd", .spec = "abc{" + kLongKey, .expanded = true,
             .output = "abc"},
    SpecCase{.label = "LongKeyClosed", .spec = "{" + kLongKey + "}", .expanded = false,
             .output = ""}),
    [](const testing::TestParamInfo<SpecCase>& info) { return info.param.label; });

// The trim works on the end of the whole output, not just on the value. With HOME "/", "a/{HOME}"
// first becomes "a//" and then "a". The same happens inside CACHE_DIR: "/x/" plus "/" shrinks to
// "/x", and "/.cache" follows. A root TMPDIR shrinks to nothing, and the slash in the spec
// supplies the one that is needed. PROGRAM and PID leave slashes alone.
INSTANTIATE_TEST_SUITE_P(TrailingSlashTrim, ExpandSpecTest, testing::Values(
    SpecCase{.label = "TempUnset", .spec = "{TEMP}", .expanded = true, .output = "/tmp"},
    // Empty names no directory: unset, as for the C library, not "/".
    SpecCase{.label = "TempEmpty", .spec = "{TEMP}/onefile_", .env = {{"TMPDIR", ""}},
             .expanded = true, .output = "/tmp/onefile_"},
    SpecCase{.label = "TempRelative", .spec = "{TEMP}/onefile_", .env = {{"TMPDIR", "tmp"}},
             .expanded = true, .output = "tmp/onefile_"},
    SpecCase{.label = "TempTrailingSlashes", .spec = "{TEMP}/x", .env = {{"TMPDIR", "/var/tmp///"}},
             .expanded = true, .output = "/var/tmp/x"},
    SpecCase{.label = "TempOnlySlashes", .spec = "{TEMP}", .env = {{"TMPDIR", "///"}},
             .expanded = true, .output = ""},
    SpecCase{.label = "TempRoot", .spec = "{TEMP}/onefile_", .env = {{"TMPDIR", "/"}},
             .expanded = true, .output = "/onefile_"},
    SpecCase{.label = "TrimReachesSlashBeforeKey", .spec = "a/{HOME}", .env = {{"HOME", "/"}},
             .expanded = true, .output = "a"},
    SpecCase{.label = "EmptyValueTrimsSlashBeforeKey", .spec = "a/{HOME}b", .env = {{"HOME", ""}},
             .expanded = true, .output = "ab"},
    SpecCase{.label = "TrimStopsAtStartOfOutput", .spec = "//{HOME}", .env = {{"HOME", ""}},
             .expanded = true, .output = ""},
    SpecCase{.label = "HomeTrailingSlashes", .spec = "{HOME}", .env = {{"HOME", "/h//"}},
             .expanded = true, .output = "/h"},
    SpecCase{.label = "CacheDirNestedTrimReachesOuterSlash", .spec = "/x/{CACHE_DIR}",
             .env = {{"HOME", "/"}}, .expanded = true, .output = "/x/.cache"},
    SpecCase{.label = "CacheDirFromHome", .spec = "{CACHE_DIR}", .env = {{"HOME", "/h/"}},
             .expanded = true, .output = "/h/.cache"},
    SpecCase{.label = "CacheDirRelativeXdgIgnored", .spec = "{CACHE_DIR}",
             .env = {{"HOME", "/h"}, {"XDG_CACHE_HOME", "cache"}}, .expanded = true,
             .output = "/h/.cache"},
    SpecCase{.label = "CacheDirEmptyXdgIgnored", .spec = "{CACHE_DIR}",
             .env = {{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}, .expanded = true,
             .output = "/h/.cache"},
    SpecCase{.label = "CacheDirAbsoluteXdgTrimmed", .spec = "{CACHE_DIR}/x",
             .env = {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c//"}}, .expanded = true,
             .output = "/c/x"},
    SpecCase{.label = "NoTrimAfterProgram", .spec = "{PROGRAM}", .expanded = true,
             .output = "/a/", .self_path = "/a/"},
    SpecCase{.label = "NoTrimAfterPid", .spec = "/{PID}/", .env = {{"TORVEL_ONEFILE_PARENT", "7"}},
             .expanded = true, .output = "/7/"}),
    [](const testing::TestParamInfo<SpecCase>& info) { return info.param.label; });

// The parent's pid has to be digits throughout, so a sign, a leading space or an empty value
// refuses the spec, while the stored time and random values are taken as they stand. TIME_US pads
// microseconds to six digits, "000005", whereas TIME joins seconds and unpadded microseconds,
// "1700000000_5". PROGRAM_BASE drops one ".bin" in any case: "/a.bin.bin" gives "/a.bin".
INSTANTIATE_TEST_SUITE_P(Values, ExpandSpecTest, testing::Values(
    SpecCase{.label = "PidFromParent", .spec = "{PID}", .env = {{"TORVEL_ONEFILE_PARENT", "812"}},
             .expanded = true, .output = "812"},
    SpecCase{.label = "PidParentEmpty", .spec = "p{PID}", .env = {{"TORVEL_ONEFILE_PARENT", ""}},
             .expanded = false, .output = "p"},
    SpecCase{.label = "PidParentNotDigits", .spec = "{PID}",
             .env = {{"TORVEL_ONEFILE_PARENT", "81a"}}, .expanded = false, .output = ""},
    SpecCase{.label = "PidParentNegative", .spec = "{PID}",
             .env = {{"TORVEL_ONEFILE_PARENT", "-1"}}, .expanded = false, .output = ""},
    SpecCase{.label = "PidParentLeadingSpace", .spec = "{PID}",
             .env = {{"TORVEL_ONEFILE_PARENT", " 812"}}, .expanded = false, .output = ""},
    SpecCase{.label = "TimeUsGenerated", .spec = "{TIME_US}", .expanded = true, .output = "000005"},
    SpecCase{.label = "TimeGenerated", .spec = "{TIME}", .expanded = true,
             .output = "1700000000_5"},
    SpecCase{.label = "RandomGenerated", .spec = "{random}", .expanded = true,
             .output = "__________8"},
    SpecCase{.label = "TimeUsCachedInAnyForm", .spec = "{TIME_US}",
             .env = {{"TORVEL_ONEFILE_TIME_US", "any text/1"}}, .expanded = true,
             .output = "any text/1"},
    SpecCase{.label = "TimeCached", .spec = "{TIME}", .env = {{"TORVEL_ONEFILE_START", "1_2"}},
             .expanded = true, .output = "1_2"},
    SpecCase{.label = "RandomCached", .spec = "{RANDOM}", .env = {{"TORVEL_ONEFILE_RANDOM", "x"}},
             .expanded = true, .output = "x"},
    SpecCase{.label = "Program", .spec = "{PROGRAM}", .expanded = true, .output = "/opt/app/run",
             .self_path = "/opt/app/run"},
    SpecCase{.label = "ProgramBaseUpperCaseBin", .spec = "{PROGRAM_BASE}", .expanded = true,
             .output = "/opt/app", .self_path = "/opt/app.BIN"},
    SpecCase{.label = "ProgramBaseMixedCaseBin", .spec = "{PROGRAM_BASE}", .expanded = true,
             .output = "/x/app", .self_path = "/x/app.bIn"},
    SpecCase{.label = "ProgramBaseJustBin", .spec = "{PROGRAM_BASE}", .expanded = true,
             .output = "", .self_path = ".bin"},
    SpecCase{.label = "ProgramBaseOnlyLastBin", .spec = "{PROGRAM_BASE}", .expanded = true,
             .output = "/a.bin", .self_path = "/a.bin.bin"},
    SpecCase{.label = "ProgramBaseNoDotBin", .spec = "{PROGRAM_BASE}", .expanded = true,
             .output = "/x/appbin", .self_path = "/x/appbin"},
    // Only the text the key added counts: "." + "bin" ends in ".bin" but
    // the path itself is three characters.
    SpecCase{.label = "ProgramBaseShortPathKeptWhole", .spec = ".{PROGRAM_BASE}", .expanded = true,
             .output = ".bin", .self_path = "bin"},
    SpecCase{.label = "ProgramDir", .spec = "{PROGRAM_DIR}", .expanded = true,
             .output = "/opt/app", .self_path = "/opt/app/run"},
    SpecCase{.label = "ProgramDirOfBareName", .spec = "{PROGRAM_DIR}", .expanded = true,
             .output = ".", .self_path = "run"},
    SpecCase{.label = "ProgramDirInRoot", .spec = "x{PROGRAM_DIR}", .expanded = true,
             .output = "x/", .self_path = "/run"}),
    [](const testing::TestParamInfo<SpecCase>& info) { return info.param.label; });

// Literals are copied one by one until the room runs out, whereas a value goes in whole or not at
// all. The value is measured before its slashes are trimmed: "/ab//" needs six bytes and is
// refused at capacity 5, though "/ab" would fit. "/ab/" needs five, is trimmed to "/ab" and leaves
// room for "x". CACHE_DIR's "/h/.cache" needs ten bytes; with nine, the last letter is missing and
// the spec is refused.
INSTANTIATE_TEST_SUITE_P(Capacity, ExpandSpecTest, testing::Values(
    SpecCase{.label = "LiteralsFillCapacityMinusOne", .spec = "abcd", .expanded = true,
             .output = "abcd", .capacity = 5},
    SpecCase{.label = "OneLiteralMore", .spec = "abcde", .expanded = false, .output = "abcd",
             .capacity = 5},
    SpecCase{.label = "ValueFitsExactly", .spec = "{TEMP}", .env = {{"TMPDIR", "/abc"}},
             .expanded = true, .output = "/abc", .capacity = 5},
    SpecCase{.label = "ValueOneOver", .spec = "{TEMP}", .env = {{"TMPDIR", "/abcd"}},
             .expanded = false, .output = "", .capacity = 5},
    SpecCase{.label = "FitMeasuredBeforeTrim", .spec = "{TEMP}", .env = {{"TMPDIR", "/ab//"}},
             .expanded = false, .output = "", .capacity = 5},
    SpecCase{.label = "TrimGivesRoomBack", .spec = "{TEMP}x", .env = {{"TMPDIR", "/ab/"}},
             .expanded = true, .output = "/abx", .capacity = 5},
    SpecCase{.label = "NestedExpansionFits", .spec = "{CACHE_DIR}", .env = {{"HOME", "/h"}},
             .expanded = true, .output = "/h/.cache", .capacity = 10},
    SpecCase{.label = "NestedExpansionShareOfCapacity", .spec = "{CACHE_DIR}",
             .env = {{"HOME", "/h"}}, .expanded = false, .output = "/h/.cach", .capacity = 9},
    SpecCase{.label = "ProgramDoesNotFit", .spec = "{PROGRAM}", .expanded = false, .output = "",
             .capacity = 5, .self_path = "/abcd"},
    SpecCase{.label = "BuiltInSpecWithLongestTmpdir", .spec = kTargetSpec,
             .env = {{"TMPDIR", kLongestTmpdir}, {"TORVEL_ONEFILE_PARENT", "812"}},
             .expanded = true, .output = kLongestTmpdir + "/onefile_812_000005___________8"},
    SpecCase{.label = "BuiltInSpecNoRoomForToken", .spec = kTargetSpec,
             .env = {{"TMPDIR", kTmpdirOneLonger}, {"TORVEL_ONEFILE_PARENT", "812"}},
             .expanded = false, .output = kTmpdirOneLonger + "/onefile_812_000005_"},
    SpecCase{.label = "BuiltInSpecNoRoomForSlash", .spec = kTargetSpec,
             .env = {{"TMPDIR", "/" + text_of('t', 4094)}}, .expanded = false,
             .output = "/" + text_of('t', 4094)},
    SpecCase{.label = "BuiltInSpecTmpdirOfCapacity", .spec = kTargetSpec,
             .env = {{"TMPDIR", "/" + text_of('t', 4095)}}, .expanded = false, .output = ""}),
    [](const testing::TestParamInfo<SpecCase>& info) { return info.param.label; });

using ExpandSpecValueTest = SpecFixture;

TEST_F(ExpandSpecValueTest, PidWithoutParentIsOwnPid) {
  EXPECT_EQ(expand("{PID}").output, std::to_string(getpid()));
  // A stored pid would be taken for the parent's by later expansions, and child processes would
  // inherit it.
  EXPECT_EQ(env("TORVEL_ONEFILE_PARENT"), "(unset)") << "the pid is not stored";
}

// Without HOME, the home directory comes from the password file; without
// an entry there either, the expansion fails.
TEST_F(ExpandSpecValueTest, HomeWithoutVariableIsThePasswordFilesEntry) {
  torvel_test::TempDir dir;
  const std::string file = (dir / "passwd").string();
  // The first entry belongs to another uid, so a lookup that took the first line would give
  // "/home/other". The slashes after "/home/me" show that a home directory from this file is
  // trimmed like one from HOME.
  torvel_test::write_file(file, "other:x:" + std::to_string(getuid() + 1) + ":1::/home/other:/bin/sh\nme:x:" +
                                    std::to_string(getuid()) + ":100::/home/me//:/bin/sh\n");
  const char* saved = password_file_path;
  // Points into file's buffer, so the old pointer has to be back before that string is destroyed.
  // The checks in between are EXPECTs, which do not leave the test early and skip the restore.
  password_file_path = file.c_str();
  EXPECT_EQ(expand("{HOME}").output, "/home/me");
  EXPECT_EQ(expand("{CACHE_DIR}").output, "/home/me/.cache");
  // The file now has one entry, for a uid other than the one running the test. The expansion must
  // read the file again to notice, so this also fails if a home directory found earlier is
  // remembered.
  torvel_test::write_file(file, "nobody:x:4294967294:1::/nonexistent:/bin/false\n");
  EXPECT_FALSE(expand("{HOME}").expanded);
  EXPECT_FALSE(expand("{CACHE_DIR}").expanded);
  password_file_path = saved;
}

TEST_F(ExpandSpecValueTest, ProgramIsOwnPath) {
  char own[4097] = {};
  // readlink writes no terminator; reading one byte less than the zeroed array keeps the last one
  // as the end of the string.
  ASSERT_GT(readlink("/proc/self/exe", own, sizeof own - 1), 0);
  EXPECT_EQ(expand("{PROGRAM}").output, own);
}

// The built-in spec as the launcher expands it: pid 812, 7051 µs.
TEST_F(ExpandSpecValueTest, BuiltInSpecWorkedExample) {
  setenv("TORVEL_ONEFILE_PARENT", "812", 1);
  fake_now = {1700000000, 7051};
  // TMPDIR is unset, so TEMP gives "/tmp", and 7051 is padded to "007051". The run of eleven
  // underscores is the separator followed by the ten that begin the token.
  EXPECT_EQ(expand(kTargetSpec).output, "/tmp/onefile_812_007051___________8");
  // The first expansion published both values. Without these two lines the second would merely
  // read them back instead of generating them again.
  unsetenv("TORVEL_ONEFILE_TIME_US");
  unsetenv("TORVEL_ONEFILE_RANDOM");
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(expand(kTargetSpec).output, "/var/tmp/onefile_812_007051___________8");
}

// Generated values go to the environment first; a later expansion takes
// them from there even when the clock and the random source have moved on.
TEST_F(ExpandSpecValueTest, GeneratedValuesArePublishedAndReused) {
  const std::string spec = "{TIME_US}|{TIME}|{RANDOM}";
  Result first = expand(spec);
  ASSERT_TRUE(first.expanded);
  EXPECT_EQ(first.output, "000005|1700000000_5|__________8");
  EXPECT_EQ(env("TORVEL_ONEFILE_TIME_US"), "000005");
  EXPECT_EQ(env("TORVEL_ONEFILE_START"), "1700000000_5");
  EXPECT_EQ(env("TORVEL_ONEFILE_RANDOM"), "__________8");

  // Both sources would now give different text: "999999" for TIME_US and, all but certainly,
  // another token for RANDOM. Equal output can then come from the environment alone.
  fake_now = {1800000000, 999999};
  random_device_path = "/dev/urandom";
  int readings_before = clock_readings;
  EXPECT_EQ(expand(spec).output, first.output);
  // Equal output does not show that the clock was left alone; the unchanged count does.
  EXPECT_EQ(clock_readings, readings_before);
}

// TIME_US and TIME read the clock each for itself.
TEST_F(ExpandSpecValueTest, EachTimeKeyReadsTheClock) {
  Result result = expand("{TIME_US}_{TIME}");
  EXPECT_EQ(clock_readings, 2);
  EXPECT_EQ(result.output, "000005_1700000000_5");
}

// Each key of the list the packer checks specs against is expanded, named
// in lower case, to its own value.
TEST_F(ExpandSpecValueTest, EveryListedKeyExpandsToItsOwnValue) {
  // Each variable gets a value of its own, so a key wired to the wrong source shows up as a wrong
  // text.
  setenv("TMPDIR", "/t", 1);
  setenv("HOME", "/h", 1);
  setenv("XDG_RUNTIME_DIR", "/r", 1);
  setenv("TORVEL_ONEFILE_PARENT", "812", 1);
  set_self_path("/p/app.bin");
  const std::map<std::string, std::string> values = {
      {"TEMP", "/t"},       {"PROGRAM", "/p/app.bin"}, {"PROGRAM_BASE", "/p/app"},   {"PROGRAM_DIR", "/p"},
      {"PID", "812"},       {"HOME", "/h"},            {"CACHE_DIR", "/h/.cache"},   {"RUNTIME_DIR", "/r"},
      {"RANDOM", "__________8"}, {"TIME_US", "000005"}, {"TIME", "1700000000_5"},
  };
  // Together with the lookup in the loop, this ties the map to the list in both directions: a key
  // added to the list without a value here fails, and so does one removed from it.
  EXPECT_EQ(std::size(kSpecKeys), values.size());
  for (const SpecKeyName& key : kSpecKeys) {
    SCOPED_TRACE(key.name);
    std::string lower = key.name;
    // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
    // the detour through unsigned char.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(values.contains(key.name));
    const Result result = expand("{" + lower + "}");
    EXPECT_TRUE(result.expanded);
    EXPECT_EQ(result.output, values.at(key.name));
  }
}

}  // namespace
