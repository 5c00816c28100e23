// The one way the packer refuses: a message for the user, and what kind of
// failure it is, which torvel-pack's main turns into its exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace torvel::pack {

// What a script calling torvel-pack can act on: fix the command, the
// input, the machine, or report a bug.
enum class Failure {
  usage,          // the command line (or SOURCE_DATE_EPOCH): an option, a value, options that conflict
  bad_input,      // an input that is not what it should be: damaged, not packed, a tree that is refused
  no_input,       // an input that does not exist or may not be opened
  io,             // the machine: reading or writing failed, memory ran out
  cannot_create,  // the output cannot be made where it was asked for
  internal,       // torvel-pack's own fault: what it carries or computes is wrong
};

class PackError : public std::runtime_error {
 public:
  PackError(Failure failure, const std::string& message) : std::runtime_error(message), failure_(failure) {}

  Failure failure() const noexcept { return failure_; }

 private:
  Failure failure_;
};

// `what` followed by the system's text for `error_number`, for a read or
// write that failed (Failure::io).
[[noreturn]] void throw_system_error(const std::string& what, int error_number);

// The same for an input that could not be opened or examined: no_input
// when the system says it is not there or may not be reached, io when the
// system itself failed.
[[noreturn]] void throw_open_error(const std::string& what, int error_number);

// The same for the output, which could not be made in its place
// (Failure::cannot_create).
[[noreturn]] void throw_create_error(const std::string& what, int error_number);

// Quotes a path or entry name for a message: in double quotes, with '"' and
// '\' backslash-escaped and what a terminal would act on as \xNN.
std::string quote_name(std::string_view text);

}  // namespace torvel::pack
