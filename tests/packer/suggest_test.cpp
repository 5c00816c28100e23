// What a mistyped option or subcommand is taken for: the distance that
// decides, and the suggestion drawn from it, each a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packer/suggest.h"

namespace torvel::pack {
namespace {

TEST(Suggest, EditDistance) {
  struct Case {
    const char* from;
    const char* to;
    size_t edits;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"main", "main", 0},
      {"--mian", "--main", 1},  // neighbours swapped: one edit, not two
      {"buld", "build", 1},     // one left out
      {"buiild", "build", 1},   // one too many
      {"blick", "block", 1},    // one replaced
      {"--levle", "--level", 1},
      {"ca", "abc", 3},         // no character edited twice: not 2
      {"kitten", "sitting", 3},
      {"list", "link", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.from, c.to), c.edits) << c.from << " -> " << c.to;
    EXPECT_EQ(edit_distance(c.to, c.from), c.edits) << c.to << " -> " << c.from;
  }
}

TEST(Suggest, ClosestName) {
  const std::vector<std::string> subcommands = {"build", "block", "link", "list", "verify", "needs"};
  const std::vector<std::string> options = {"--main", "-o", "--output", "--level", "--window-log", "--threads",
                                            "-q", "--quiet", "--strict", "--help", "-h", "--no-checksum", "--checksum"};
  struct Case {
    const char* word;
    const std::vector<std::string>* names;
    const char* meant;  // nullptr: no suggestion
  };
  const Case cases[] = {
      {"buld", &subcommands, "build"},
      {"biuld", &subcommands, "build"},
      {"blok", &subcommands, "block"},
      {"lits", &subcommands, "list"},
      {"verfy", &subcommands, "verify"},
      {"bloc", &subcommands, "block"},           // one edit beats the prefix of nothing else
      {"ver", &subcommands, "verify"},           // cut short, the only name it begins
      {"li", &subcommands, nullptr},             // begins both list and link
      {"lis", &subcommands, "list"},             // one from list, two from link
      {"ls", &subcommands, nullptr},             // two edits change all of a two-letter word
      {"extract", &subcommands, nullptr},        // nothing near
      {"--mian", &options, "--main"},
      {"--mainn", &options, "--main"},
      {"--levle", &options, "--level"},
      {"--win", &options, "--window-log"},       // cut short
      {"--thread", &options, "--threads"},
      {"--stirct", &options, "--strict"},
      {"--checksums", &options, "--checksum"},
      {"-x", &options, nullptr},                 // one letter: near every other one
      {"-Q", &options, nullptr},
      {"--", &options, nullptr},                 // dashes alone name nothing
      {"-", &options, nullptr},
      {"", &options, nullptr},
      {"--verbose", &options, nullptr},
      {"--no-chcksum", &options, "--no-checksum"},
  };
  for (const Case& c : cases) {
    const auto meant = closest_name(c.word, *c.names);
    if (c.meant == nullptr) {
      EXPECT_FALSE(meant.has_value()) << c.word << " -> " << meant.value_or("");
    } else {
      EXPECT_EQ(meant.value_or("(nothing)"), c.meant) << c.word;
    }
  }
}

// Two names equally near: no guess between them.
TEST(Suggest, NoGuessBetweenTwoEquallyNear) {
  EXPECT_FALSE(closest_name("--lavel", {"--level", "--label"}).has_value());
  EXPECT_EQ(closest_name("--lavel", {"--level", "--labels"}), "--level");
}

}  // namespace
}  // namespace torvel::pack
