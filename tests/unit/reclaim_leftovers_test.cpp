// Which names in the temporary directory the leftover scan takes for the
// lock file of an earlier run: exactly "onefile_<pid>_<6 digits>_<11 token
// characters>.lock", the name a run gives its lock file. Anything else in a
// shared directory may be someone else's and is never touched.
#include "launcher/reclaim_leftovers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One candidate file name and the verdict expected for it. The label becomes the test's name
// suffix, so GoogleTest needs it to be unique and made of letters, digits or underscores.
struct NameCase {
  const char* label;
  // Reaches the matcher through c_str(), so a row with an embedded NUL would be tested only up to
  // that NUL.
  std::string name;
  bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const NameCase& row, std::ostream* os) { *os << row.label; }

class LeftoverLockNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(LeftoverLockNameTest, MatchesOnlyTheLockFileNaming) {
  EXPECT_EQ(is_leftover_lock_name(GetParam().name.c_str()), GetParam().matches) << "'" << GetParam().name << "'";
}

// Most refused rows break one rule of a name that would otherwise match, so a failure points at
// that rule. TokenOfUnderscores has twelve underscores after 654321, one separator and eleven
// token characters, so splitting the name at underscores would wrongly refuse it. In
// NoSeparatorAfterPid the pid takes all of 1000000 and the six-digit field then meets an A.
// HighByteInToken still has 5 + 2 + 4 = 11 token bytes, so length cannot be what refuses it; its
// literal is split because the hex escape would otherwise swallow the following A's.
INSTANTIATE_TEST_SUITE_P(Rows, LeftoverLockNameTest, testing::Values(
    // Names a run gives its lock file.
    NameCase{"OneDigitPid", "onefile_1_000000_AAAAAAAAAAA.lock", true},
    NameCase{"LongPid", "onefile_4194304_123456_abcdefghijk.lock", true},
    NameCase{"PidOfTwentyDigits", "onefile_18446744073709551615_999999_zzzzzzzzzzz.lock", true},
    NameCase{"PidWithLeadingZeros", "onefile_007_000001_AAAAAAAAAAA.lock", true},
    NameCase{"EveryKindOfTokenCharacter", "onefile_42_654321_Az09-_aZ9-_.lock", true},
    NameCase{"TokenOfUnderscores", "onefile_42_654321____________.lock", true},
    NameCase{"TokenOfDashes", "onefile_42_654321_-----------.lock", true},
    // Near misses.
    NameCase{"Empty", "", false},
    NameCase{"PrefixAlone", "onefile_", false},
    NameCase{"RunDirectoryItself", "onefile_1_000000_AAAAAAAAAAA", false},
    NameCase{"NoPid", "onefile__000000_AAAAAAAAAAA.lock", false},
    NameCase{"LetterInPid", "onefile_12a_000000_AAAAAAAAAAA.lock", false},
    NameCase{"SignedPid", "onefile_-1_000000_AAAAAAAAAAA.lock", false},
    NameCase{"NoSeparatorAfterPid", "onefile_1000000_AAAAAAAAAAA.lock", false},
    NameCase{"FiveDigits", "onefile_1_00000_AAAAAAAAAAA.lock", false},
    NameCase{"SevenDigits", "onefile_1_0000000_AAAAAAAAAAA.lock", false},
    NameCase{"LetterAmongDigits", "onefile_1_00a000_AAAAAAAAAAA.lock", false},
    NameCase{"NoSeparatorBeforeToken", "onefile_1_000000AAAAAAAAAAA.lock", false},
    NameCase{"TenTokenCharacters", "onefile_1_000000_AAAAAAAAAA.lock", false},
    NameCase{"TwelveTokenCharacters", "onefile_1_000000_AAAAAAAAAAAA.lock", false},
    NameCase{"PlusInToken", "onefile_1_000000_AAAAA+AAAAA.lock", false},
    NameCase{"SlashInToken", "onefile_1_000000_AAAAA/AAAAA.lock", false},
    NameCase{"PaddingInToken", "onefile_1_000000_AAAAAAAAAA=.lock", false},
    NameCase{"DotInToken", "onefile_1_000000_AAAAA.AAAAA.lock", false},
    NameCase{"HighByteInToken", "onefile_1_000000_AAAAA\xc3\xa9" "AAAA.lock", false},
    NameCase{"SuffixLockx", "onefile_1_000000_AAAAAAAAAAA.lockx", false},
    NameCase{"SuffixLck", "onefile_1_000000_AAAAAAAAAAA.lck", false},
    NameCase{"SuffixUpperCase", "onefile_1_000000_AAAAAAAAAAA.LOCK", false},
    NameCase{"SuffixTwice", "onefile_1_000000_AAAAAAAAAAA.lock.lock", false},
    NameCase{"SuffixWithoutDot", "onefile_1_000000_AAAAAAAAAAAlock", false},
    NameCase{"TrailingNewline", "onefile_1_000000_AAAAAAAAAAA.lock\n", false},
    NameCase{"PrefixCapitalised", "Onefile_1_000000_AAAAAAAAAAA.lock", false},
    NameCase{"PrefixUpperCase", "ONEFILE_1_000000_AAAAAAAAAAA.lock", false},
    NameCase{"PrefixWithoutUnderscore", "onefile1_000000_AAAAAAAAAAA.lock", false},
    NameCase{"SomethingBeforePrefix", "xonefile_1_000000_AAAAAAAAAAA.lock", false},
    NameCase{"HiddenName", ".onefile_1_000000_AAAAAAAAAAA.lock", false},
    NameCase{"OtherPrefix", "other_1_000000_AAAAAAAAAAA.lock", false}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.label; });

}  // namespace
