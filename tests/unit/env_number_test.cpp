// Numbers published in the environment are written in decimal, the whole
// int64 range included, and replace whatever value was there.
#include "lowlevel/env_number.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr char kVariable[] = "TORVEL_UNIT_ENV_NUMBER";

class SetEnvNumberTest : public testing::Test {
 protected:
  void TearDown() override { unsetenv(kVariable); }
};

TEST_F(SetEnvNumberTest, FormatsInDecimal) {
  struct Row {
    int64_t value;
    const char* text;
  };
  const Row rows[] = {
      {0, "0"},
      {812, "812"},
      {-1, "-1"},
      {-4194304, "-4194304"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    set_env_number(kVariable, row.value);
    ASSERT_NE(getenv(kVariable), nullptr);
    EXPECT_STREQ(getenv(kVariable), row.text);
  }
}

TEST_F(SetEnvNumberTest, ReplacesAnExistingValue) {
  setenv(kVariable, "inherited value", 1);
  set_env_number(kVariable, 4242);
  EXPECT_STREQ(getenv(kVariable), "4242");
}

}  // namespace
