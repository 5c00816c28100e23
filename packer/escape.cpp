/*
 * Builds the escaped copy byte by byte, passing bytes from 0x80 up through unchanged so UTF-8 text
 * stays readable.
 */
#include "packer/escape.h"

namespace torvel::pack {

std::string escape_bytes(std::string_view text, std::string_view backslashed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Tested first, so a listed backslash becomes two backslashes, not \x5c.
    if (backslashed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace torvel::pack
