// The note on a long pack: only at a slow level, only after the first
// seconds, only when the pack is going to take long; it names its
// projection and what the lower levels trade.
#include <gtest/gtest.h>

#include "packer/level_hint.h"

namespace torvel::pack {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(LevelHint, OnlyForALongPackAtASlowLevel) {
  struct Case {
    const char* what;
    int level;
    std::uint64_t done;
    std::uint64_t total;
    double seconds;
    std::string expected;  // empty: no note
  };
  const Case cases[] = {
      {"3 GiB at 5 MiB/s", 18, 50 * kMiB, 3072 * kMiB, 10,
       "note: at --level 18 this pack takes about 10 min (5.0 MiB/s); on shared libraries --level 12 packs about "
       "11 times as fast for a block about 12% larger, and --level 3 packs about 67 times as fast for a block about "
       "25% larger (see --level in the manual)"},
      {"level 22 compares with its own cost", 22, 20 * kMiB, 30 * 1024 * kMiB, 10,
       "note: at --level 22 this pack takes about 4.3 h (2.0 MiB/s); on shared libraries --level 12 packs about 25 "
       "times as fast for a block about 12% larger, and --level 3 packs about 156 times as fast for a block about "
       "25% larger (see --level in the manual)"},
      {"too early to tell", 18, 25 * kMiB, 3072 * kMiB, 5, ""},
      {"ends within three minutes", 18, 50 * kMiB, 800 * kMiB, 10, ""},
      {"a fast level already", 12, 10 * kMiB, 3072 * kMiB, 10, ""},
      {"nothing compressed yet", 19, 0, 3072 * kMiB, 20, ""},
  };
  for (const Case& c : cases) {
    const auto hint = level_hint(c.level, c.done, c.total, c.seconds);
    EXPECT_EQ(hint.value_or(""), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace torvel::pack
