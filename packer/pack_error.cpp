#include "packer/pack_error.h"

#include <cerrno>
#include <cstring>

#include "packer/escape.h"

namespace torvel::pack {

namespace {

[[noreturn]] void throw_with_system_text(Failure failure, const std::string& what, int error_number) {
  throw PackError(failure, what + ": " + std::strerror(error_number));
}

// What the system says of a name it would not open: nothing there, or
// nothing this user may reach. Anything else (EIO, EMFILE, ENOMEM) is the
// machine failing, whatever the name.
bool names_no_input(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

void throw_system_error(const std::string& what, int error_number) {
  throw_with_system_text(Failure::io, what, error_number);
}

void throw_open_error(const std::string& what, int error_number) {
  throw_with_system_text(names_no_input(error_number) ? Failure::no_input : Failure::io, what, error_number);
}

void throw_create_error(const std::string& what, int error_number) {
  throw_with_system_text(Failure::cannot_create, what, error_number);
}

std::string quote_name(std::string_view text) { return '"' + escape_bytes(text, "\"\\") + '"'; }

}  // namespace torvel::pack
