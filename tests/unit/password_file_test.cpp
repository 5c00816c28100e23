// Reading a home directory from the password file: the first entry for the
// uid wins, the uid field must match whole, a line too long for the
// reader's buffer and malformed lines are passed over, the last line may
// lack its newline, and a missing file, no entry or a home that does not
// fit give none.
#include "lowlevel/password_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/files.h"

namespace {

struct Case {
  const char* label;
  std::string contents;
  uid_t uid;
  std::optional<std::string> home;  // nullopt: no home found
  size_t capacity = 4096;
};

const std::string kLongLine = "long:x:1000:1:" + std::string(20000, 'g') + ":/home/long:/bin/sh\n";

class PasswordFileTest : public testing::TestWithParam<Case> {};

TEST_P(PasswordFileTest, FindsTheHomeOfTheFirstEntryForTheUid) {
  const Case& c = GetParam();
  torvel_test::TempDir dir;
  const std::string file = (dir / "passwd").string();
  torvel_test::write_file(file, c.contents);
  const char* saved = password_file_path;
  password_file_path = file.c_str();
  std::string out(c.capacity + 1, '#');
  const bool found = home_of_user(c.uid, out.data(), c.capacity);
  password_file_path = saved;
  ASSERT_EQ(found, c.home.has_value());
  if (found) EXPECT_EQ(std::string(out.c_str()), *c.home);
  EXPECT_EQ(out.back(), '#') << "written past the capacity";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PasswordFileTest,
    testing::Values(
        Case{"Found", "root:x:0:0:root:/root:/bin/bash\nme:x:1000:1000:Me,,,:/home/me:/bin/sh\n", 1000, "/home/me"},
        Case{"FirstOfTwoWins", "a:x:7:7::/first:/bin/sh\nb:x:7:7::/second:/bin/sh\n", 7, "/first"},
        Case{"UidMatchesWhole", "a:x:10000:1::/ten-thousand:/bin/sh\nb:x:100:1::/hundred:/bin/sh\n", 1000,
             std::nullopt},
        Case{"LastLineWithoutNewline", "root:x:0:0::/root:/bin/sh\nme:x:5:5::/home/me:/bin/sh", 5, "/home/me"},
        Case{"EmptyHome", "me:x:5:5:::/bin/sh\n", 5, ""},
        Case{"LongLinePassedOver", kLongLine + "me:x:1000:1::/home/me:/bin/sh\n", 1000, "/home/me"},
        Case{"MalformedLinesPassedOver",
             "\n#comment\nshort:x:1000\nsigned:x:-1000:1::/bad:/bin/sh\n+::::::\nme:x:1000:1::/home/me:/bin/sh\n",
             1000, "/home/me"},
        Case{"NoEntry", "root:x:0:0::/root:/bin/sh\n", 1000, std::nullopt},
        Case{"EmptyFile", "", 0, std::nullopt},
        Case{"HomeThatDoesNotFit", "me:x:5:5::/home/me:/bin/sh\n", 5, std::nullopt, 8},
        Case{"HomeThatJustFits", "me:x:5:5::/home/me:/bin/sh\n", 5, "/home/me", 9}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

TEST(PasswordFile, AMissingFileGivesNoHome) {
  const char* saved = password_file_path;
  password_file_path = "/nonexistent/passwd";
  char out[64];
  EXPECT_FALSE(home_of_user(0, out, sizeof out));
  password_file_path = saved;
}

}  // namespace
