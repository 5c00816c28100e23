// The one way the packer refuses: a message for the user, exit status 1.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace torvel::pack {

class PackError : public std::runtime_error {
 public:
  explicit PackError(const std::string& message) : std::runtime_error(message) {}
};

// `what` followed by the system's text for `error_number`.
[[noreturn]] void throw_system_error(const std::string& what, int error_number);

// Quotes a path or entry name for a message: in double quotes, with '"' and
// '\' backslash-escaped and what a terminal would act on as \xNN.
std::string quote_name(std::string_view text);

}  // namespace torvel::pack
