/*
 * Searches and lists the table of processors: turns a name into its entry's value and joins the
 * names for messages, all in table order.
 */
#include "packer/architecture.h"

namespace torvel::pack {

std::optional<Architecture> architecture_named(std::string_view name) {
  for (const ArchitectureFacts& facts : kArchitectures) {
    if (name == facts.name) return facts.architecture;
  }
  return std::nullopt;
}

const std::vector<std::string>& architecture_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const ArchitectureFacts& facts : kArchitectures) all.emplace_back(facts.name);
    return all;
  }();
  return names;
}

std::string described_architectures() {
  std::string text;
  const size_t count = std::size(kArchitectures);
  for (size_t i = 0; i < count; ++i) {
    // The last name gets " and ", others after the first a comma: three would read "A, B and C".
    text += (i == 0 ? "" : i + 1 == count ? " and " : ", ") + std::string(kArchitectures[i].described);
  }
  return text;
}

}  // namespace torvel::pack
