#include "packer/pack_error.h"

#include <cstring>

#include "packer/escape.h"

namespace torvel::pack {

void throw_system_error(const std::string& what, int error_number) {
  throw PackError(what + ": " + std::strerror(error_number));
}

std::string quote_name(std::string_view text) { return '"' + escape_bytes(text, "\"\\") + '"'; }

}  // namespace torvel::pack
