// Names shown to a person: the quoted form in messages and the bare form in
// list's lines, from one escaping core, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "packer/list.h"
#include "packer/pack_error.h"

namespace torvel::pack {
namespace {

TEST(Escape, MessagesQuoteAndListShowsBare) {
  struct Case {
    std::string name;
    std::string quoted;  // quote_name
    std::string bare;    // printable
  };
  const Case cases[] = {
      {"bin/app", "\"bin/app\"", "bin/app"},
      {"", "\"\"", ""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"back\\slash", "\"back\\\\slash\"", "back\\x5cslash"},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\"", "nul\\x00byte"},
      {"\x01\x1f\x7f", "\"\\x01\\x1f\\x7f\"", "\\x01\\x1f\\x7f"},
      {"\x1b[31mred", "\"\\x1b[31mred\"", "\\x1b[31mred"},
      {"tab\there\nline", "\"tab\\x09here\\x0aline\"", "tab\\x09here\\x0aline"},
      // Bytes from 0x80 up are left to the terminal's encoding.
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\"", "caf\xc3\xa9 \xff"},
      {" ~", "\" ~\"", " ~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_name(c.name), c.quoted) << c.quoted;
    EXPECT_EQ(printable(c.name), c.bare) << c.bare;
  }
}

}  // namespace
}  // namespace torvel::pack
