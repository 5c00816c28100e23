// The processors an application's ELF files may be for, and what the packer
// needs to know of each in one place: the ELF machine that names it, the
// program loader its programs name, the directories its loader searches
// after its cache, the kind its loader takes from the loader cache, and the
// largest page the kernel may map its segments by.
#pragma once

#include <elf.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torvel::pack {

enum class Architecture { x86_64, aarch64 };

struct ArchitectureFacts {
  Architecture architecture;
  std::string_view name;  // for messages: "x86-64", "AArch64"
  unsigned elf_machine;   // e_machine
  std::string_view program_loader;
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
     "x86-64",
     EM_X86_64,
     "/lib64/ld-linux-x86-64.so.2",
     {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"},
     {"/lib64", "/usr/lib64", "/usr/local/lib"},
     0x0303,
     4096},
    {Architecture::aarch64,
     "AArch64",
     EM_AARCH64,
     "/lib/ld-linux-aarch64.so.1",
     {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib", "/usr/lib"},
     {"/usr/local/lib", {}, {}},
     0x0a03,
     65536},
};

constexpr const ArchitectureFacts& facts_of(Architecture architecture) {
  return kArchitectures[static_cast<std::size_t>(architecture)];
}

// The architecture of a 64-bit little-endian ELF file's e_machine, when it
// is one of these.
constexpr std::optional<Architecture> architecture_of_machine(unsigned machine) {
  for (const ArchitectureFacts& facts : kArchitectures) {
    if (facts.elf_machine == machine) return facts.architecture;
  }
  return std::nullopt;
}

// The processor this packer runs on, whose libraries the machine holds.
#if defined(__aarch64__)
inline constexpr Architecture kThisMachine = Architecture::aarch64;
#else
inline constexpr Architecture kThisMachine = Architecture::x86_64;
#endif

}  // namespace torvel::pack
