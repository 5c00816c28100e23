// Copying and appending into fixed buffers: text that fits is written with
// its NUL and nothing after it; text that does not is refused with every
// byte of the destination left as it was, also when source and destination
// are one buffer.
#include "lowlevel/bounded_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kUntouched = '#';

struct CopyCase {
  const char* label;
  size_t source_length;
  size_t capacity;
  bool fits;
};

class CopyBoundedTest : public testing::TestWithParam<CopyCase> {};

// Refused copies leave every byte of the destination as it was; accepted
// ones write the text and its NUL and nothing after them.
TEST_P(CopyBoundedTest, CopiesOnlyWhatFits) {
  const CopyCase& row = GetParam();
  std::string source(row.source_length, 'x');
  std::string buffer(row.capacity + 8, kUntouched);

  bool fitted = str_copy_bounded(buffer.data(), source.c_str(), row.capacity);

  EXPECT_EQ(fitted, row.fits);
  std::string expected(row.capacity + 8, kUntouched);
  if (row.fits) expected.replace(0, row.source_length + 1, source + '\0');
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyBoundedTest, testing::Values(
    CopyCase{"CapacityMinusOne", 15, 16, true},
    CopyCase{"ExactlyCapacity", 16, 16, false},
    CopyCase{"CapacityPlusOne", 17, 16, false},
    CopyCase{"EmptyIntoOneByte", 0, 1, true},
    CopyCase{"OneCharIntoOneByte", 1, 1, false},
    CopyCase{"PathBufferFull", 4095, 4096, true},
    CopyCase{"PathBufferOver", 4096, 4096, false},
    CopyCase{"OwnPathCopy", 4096, 4097, true}),
    [](const testing::TestParamInfo<CopyCase>& info) { return info.param.label; });

TEST(CopyBoundedSameBuffer, ChangesNothingWhenItFits) {
  char buffer[8] = "abcdefg";
  EXPECT_TRUE(str_copy_bounded(buffer, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST(CopyBoundedSameBuffer, StillRefusesTooLongText) {
  char buffer[8] = "abcdefg";
  EXPECT_FALSE(str_copy_bounded(buffer, buffer, 7));
  EXPECT_STREQ(buffer, "abcdefg");
}

struct AppendCase {
  const char* label;
  size_t existing_length;
  size_t text_length;
  size_t capacity;
  bool fits;
};

class AppendBoundedTest : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendBoundedTest, AppendsOnlyWhatFits) {
  const AppendCase& row = GetParam();
  std::string existing(row.existing_length, 'a');
  std::string text(row.text_length, 'b');
  std::string buffer(row.capacity + 8, kUntouched);
  buffer.replace(0, existing.size() + 1, existing + '\0');
  const std::string before = buffer;

  bool fitted = str_append_bounded(buffer.data(), text.c_str(), row.capacity);

  EXPECT_EQ(fitted, row.fits);
  std::string expected = before;
  if (row.fits) expected.replace(row.existing_length, row.text_length + 1, text + '\0');
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, AppendBoundedTest, testing::Values(
    AppendCase{"SumCapacityMinusOneFillsToLastByte", 10, 5, 16, true},
    AppendCase{"SumCapacity", 10, 6, 16, false},
    AppendCase{"SumFarOver", 10, 100, 16, false},
    AppendCase{"EmptyTextToFullBuffer", 15, 0, 16, true},
    AppendCase{"TextIntoEmptyBuffer", 0, 15, 16, true},
    AppendCase{"TextOfCapacityIntoEmptyBuffer", 0, 16, 16, false},
    AppendCase{"EmptyIntoOneByte", 0, 0, 1, true},
    AppendCase{"TargetPathExactly4095", 3000, 1095, 4096, true},
    AppendCase{"TargetPathOneOver", 3000, 1096, 4096, false}),
    [](const testing::TestParamInfo<AppendCase>& info) { return info.param.label; });

}  // namespace
