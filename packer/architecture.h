// The processors torvel-pack writes launchers for and reads applications
// of, and everything that differs between them, in one table: the name
// --target and list use, the name messages use, the ELF machine, the
// relocation a position-independent launcher's addresses take, the program
// loader of the C library, the directories that loader searches after its
// cache, the kind it takes from the loader cache, and the largest page the
// kernel may map segments by.
#pragma once

#include <elf.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::pack {

enum class Architecture { x86_64, aarch64 };

struct ArchitectureFacts {
  Architecture architecture;
  std::string_view name;       // "x86_64": --target's value, list's word
  std::string_view described;  // "x86-64": in a sentence
  unsigned elf_machine;        // e_machine
  std::uint32_t relative_relocation;
  std::string_view program_loader;  // the C library's
  // The loader's default directories, in its order (as `ld.so --help`
  // lists them on Debian).
  std::array<std::string_view, 4> default_directories;
  // Where a Debian-like ld.so.conf adds more of the machine's own
  // libraries; empty names fill the rest.
  std::array<std::string_view, 3> configured_directories;
  // The flags of a loader cache entry this loader takes: an ELF library
  // for the C library, of this processor.
  std::int32_t loader_cache_flags;
  // The largest page the kernel may map segments by: a segment's offset
  // and address agree modulo it.
  std::uint64_t page_size;
};

inline constexpr ArchitectureFacts kArchitectures[] = {
    {Architecture::x86_64,
     "x86_64",
     "x86-64",
     EM_X86_64,
     R_X86_64_RELATIVE,
     "/lib64/ld-linux-x86-64.so.2",
     {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"},
     {"/lib64", "/usr/lib64", "/usr/local/lib"},
     0x0303,
     4096},
    {Architecture::aarch64,
     "aarch64",
     "AArch64",
     EM_AARCH64,
     R_AARCH64_RELATIVE,
     "/lib/ld-linux-aarch64.so.1",
     {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib", "/usr/lib"},
     {"/usr/local/lib", {}, {}},
     0x0a03,
     65536},
};

constexpr const ArchitectureFacts& facts_of(Architecture architecture) {
  return kArchitectures[static_cast<std::size_t>(architecture)];
}

// The one of that ELF machine (of a 64-bit little-endian file); nullopt for
// any other.
constexpr std::optional<Architecture> architecture_of_machine(unsigned machine) {
  for (const ArchitectureFacts& facts : kArchitectures) {
    if (facts.elf_machine == machine) return facts.architecture;
  }
  return std::nullopt;
}

// The processor torvel-pack itself runs on, whose libraries this machine
// holds.
#if defined(__x86_64__)
inline constexpr Architecture kThisMachine = Architecture::x86_64;
#elif defined(__aarch64__)
inline constexpr Architecture kThisMachine = Architecture::aarch64;
#else
#error "torvel-pack carries no launcher for this processor"
#endif
constexpr Architecture packing_architecture() { return kThisMachine; }

// The one of that --target name; nullopt for any other text.
std::optional<Architecture> architecture_named(std::string_view name);
// "x86_64", "aarch64": every --target name, in the table's order.
const std::vector<std::string>& architecture_names();
// "x86-64 and AArch64": what the launchers run, for a message.
std::string described_architectures();

}  // namespace torvel::pack
