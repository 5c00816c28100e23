#include "packer/pack_error.h"

#include <cstring>

namespace torvel::pack {

void throw_system_error(const std::string& what, int error_number) {
  throw PackError(what + ": " + std::strerror(error_number));
}

std::string quote_name(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace torvel::pack
