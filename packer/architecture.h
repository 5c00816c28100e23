// The processors torvel-pack writes launchers for, and everything that
// differs between them, in one table: the name --target and list use, the
// name messages use, the ELF machine, the relocation a position-independent
// launcher's addresses take, and the program loader of the C library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::pack {

enum class Architecture { x86_64, aarch64 };

struct ArchitectureFacts {
  Architecture architecture;
  const char* name;         // "x86_64": --target's value, list's word
  const char* described;    // "x86-64": in a sentence
  std::uint16_t elf_machine;
  std::uint32_t relative_relocation;
  const char* loader;       // the C library's program loader
};

const ArchitectureFacts& facts_of(Architecture architecture);
// The one of that --target name; nullopt for any other text.
std::optional<Architecture> architecture_named(std::string_view name);
// The one of that ELF machine; nullopt for a machine without a launcher.
std::optional<Architecture> architecture_of_machine(unsigned elf_machine);
// The processor torvel-pack itself runs on.
Architecture packing_architecture();
// "x86_64", "aarch64": every --target name, in the table's order.
const std::vector<std::string>& architecture_names();
// "x86-64 and aarch64": what the launchers run, for a message.
std::string described_architectures();

}  // namespace torvel::pack
