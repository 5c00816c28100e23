#include "packer/architecture.h"

#include <elf.h>

#include <array>

namespace torvel::pack {

namespace {

constexpr std::array kArchitectures = {
    ArchitectureFacts{Architecture::x86_64, "x86_64", "x86-64", EM_X86_64, R_X86_64_RELATIVE,
                      "/lib64/ld-linux-x86-64.so.2"},
    ArchitectureFacts{Architecture::aarch64, "aarch64", "aarch64", EM_AARCH64, R_AARCH64_RELATIVE,
                      "/lib/ld-linux-aarch64.so.1"},
};

}  // namespace

const ArchitectureFacts& facts_of(Architecture architecture) {
  for (const ArchitectureFacts& facts : kArchitectures) {
    if (facts.architecture == architecture) return facts;
  }
  return kArchitectures.front();  // every value has its row
}

std::optional<Architecture> architecture_named(std::string_view name) {
  for (const ArchitectureFacts& facts : kArchitectures) {
    if (name == facts.name) return facts.architecture;
  }
  return std::nullopt;
}

std::optional<Architecture> architecture_of_machine(unsigned elf_machine) {
  for (const ArchitectureFacts& facts : kArchitectures) {
    if (elf_machine == facts.elf_machine) return facts.architecture;
  }
  return std::nullopt;
}

Architecture packing_architecture() {
#if defined(__x86_64__)
  return Architecture::x86_64;
#elif defined(__aarch64__)
  return Architecture::aarch64;
#else
#error "torvel-pack carries no launcher for this processor"
#endif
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
  for (size_t i = 0; i < kArchitectures.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == kArchitectures.size() ? " and " : ", ") + std::string(kArchitectures[i].described);
  }
  return text;
}

}  // namespace torvel::pack
