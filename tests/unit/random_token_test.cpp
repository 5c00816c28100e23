// The 11-character token in a run's name: eight bytes from the system's
// random device, encoded as unpadded base64url; when the device gives
// fewer than eight, every byte from a xorshift32 fallback seeded afresh for
// each call.
#include "lowlevel/random_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/files.h"

namespace {

using torvel_test::TempDir;
using torvel_test::write_file;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The last character carries 4 bits and two zero bits.
constexpr char kLastCharacters[] = "AEIMQUYcgkosw048";

testing::AssertionResult IsWellFormedToken(const std::string& token) {
  if (token.size() != 11) return testing::AssertionFailure() << "'" << token << "' is not 11 characters";
  if (token.find_first_not_of(kAlphabet) != std::string::npos) {
    return testing::AssertionFailure() << "'" << token << "' has a character outside base64url";
  }
  if (std::string(kLastCharacters).find(token.back()) == std::string::npos) {
    return testing::AssertionFailure() << "'" << token << "' ends in a character 64 bits cannot give";
  }
  return testing::AssertionSuccess();
}

std::string token_of(const std::string& bytes) {
  char token[kRandomTokenSize];
  encode_random_token(reinterpret_cast<const unsigned char*>(bytes.data()), token);
  return token;
}

TEST(EncodeRandomToken, IsUnpaddedBase64Url) {
  struct Row {
    std::string bytes;
    const char* token;
  };
  const Row rows[] = {
      {std::string(8, '\0'), "AAAAAAAAAAA"},
      {std::string(8, '\xff'), "__________8"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8), "AAECAwQFBgc"},
      {"\xfb\xef\xbe\xfb\xef\xbe\xfb\xef", "----------8"},
      {"\x12\x34\x56\x78\x9a\xbc\xde\xf0", "EjRWeJq83vA"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.bytes.size(), kRandomBytes);
    EXPECT_EQ(token_of(row.bytes), row.token);
  }
}

// Byte i is the low byte of the xorshift32 state after step i + 1.
TEST(FillFallbackBytes, FollowsXorshift32) {
  struct Row {
    uint32_t seed;
    const char* bytes;
  };
  const Row rows[] = {
      {1, "\x21\x01\xc5\x4f\xd1\xd0\x1a\xb2"},
      {0xdeadbeef, "\xb7\x42\x58\x3b\x48\x1b\x5c\xb3"},
      {0x80000000, "\x00\x84\x48\x94\x41\x9e\x20\xc2"},
  };
  for (const Row& row : rows) {
    unsigned char bytes[kRandomBytes];
    fill_fallback_bytes(row.seed, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), kRandomBytes), std::string(row.bytes, kRandomBytes))
        << "seed " << row.seed;
  }
}

class MakeRandomTokenTest : public testing::Test {
 protected:
  void TearDown() override { random_device_path = saved_path_; }

  std::string make_token_from(const std::string& device) {
    random_device_path = device.c_str();
    char token[kRandomTokenSize];
    make_random_token(token);
    random_device_path = saved_path_;
    return token;
  }

  TempDir dir_;
  const char* saved_path_ = random_device_path;
};

TEST_F(MakeRandomTokenTest, ReadsTheSystemDevice) {
  EXPECT_STREQ(random_device_path, "/dev/urandom");
  std::set<std::string> tokens;
  for (int i = 0; i < 32; ++i) {
    std::string token = make_token_from("/dev/urandom");
    EXPECT_TRUE(IsWellFormedToken(token));
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 32u);
}

TEST_F(MakeRandomTokenTest, TakesTheFirstEightBytesOfTheDevice) {
  write_file(dir_ / "eight", "\x12\x34\x56\x78\x9a\xbc\xde\xf0");
  write_file(dir_ / "sixteen", std::string("\xff\xff\xff\xff\xff\xff\xff\xff") + std::string(8, '\0'));
  EXPECT_EQ(make_token_from(dir_ / "eight"), "EjRWeJq83vA");
  EXPECT_EQ(make_token_from(dir_ / "sixteen"), "__________8");
}

// Without 8 bytes from the device every byte comes from the fallback:
// a short read is not padded, and the seed changes from call to call.
TEST_F(MakeRandomTokenTest, FallsBackWhenTheDeviceGivesLessThanEightBytes) {
  write_file(dir_ / "seven", std::string(7, '\0'));
  write_file(dir_ / "empty", "");
  const std::string devices[] = {dir_ / "missing", dir_ / "seven", dir_ / "empty", dir_.path()};
  for (const std::string& device : devices) {
    SCOPED_TRACE(device);
    std::string first = make_token_from(device);
    std::string second = make_token_from(device);
    EXPECT_TRUE(IsWellFormedToken(first));
    EXPECT_TRUE(IsWellFormedToken(second));
    EXPECT_NE(first, "AAAAAAAAAAA");
    EXPECT_NE(first, second);
  }
}

}  // namespace
