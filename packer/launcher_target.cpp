/*
 * Settles which processor the launcher is for, refusing a request that contradicts the program.
 */
#include "packer/launcher_target.h"

#include "packer/pack_error.h"

namespace torvel::pack {

Architecture choose_launcher(const std::optional<Architecture>& requested,
                             const std::optional<Architecture>& program, const std::string& shown) {
  if (requested && program && *requested != *program) {
    throw PackError(Failure::usage, "--target " + std::string(facts_of(*requested).name) + ", but " + shown +
                    " is a program for " + std::string(facts_of(*program).described));
  }
  // A conflicting request has thrown by now, so `requested` matters only when the program's
  // processor is unknown.
  if (program) return *program;
  return requested.value_or(packing_architecture());
}

}  // namespace torvel::pack
