/*
 * Builds the damaged input that tests give to torvel-pack. One table holds whole entry streams
 * that break a rule, each with a part of the message expected. The other holds single-byte changes
 * to files torvel-pack really wrote: pack_damage_subject packs a small tree, each row's function
 * finds an offset in the resulting Packed, and damaged_copy applies the row's mask there. The
 * tree, the number of times cut off in packing and the names searched for must therefore change
 * together.
 */
#include "tests/packer/damage_cases.h"

#include <elf.h>
#include <sysexits.h>

#include <cstddef>
#include <stdexcept>

#include "payload/block_format.h"
#include "tests/support/elf_file.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel_test {

// The stream is left without its terminator, so a caller can append entries and must call end()
// itself. The main program takes record 1, so the first entry appended is record 2 in the
// messages.
EntryStream with_main() {
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\n", ENTRY_EXECUTABLE);
  return stream;
}

std::vector<StreamCase> streams_the_packer_never_writes() {
  // One byte over the 1023 that a name or link target may have.
  const std::string long_name(1024, 'n');
  // Each row breaks one rule and otherwise ends properly, except those about the ending itself. In
  // "content cut short" the raw bytes announce 10 bytes of content and give 5, hence "5 bytes
  // short"; the explicit length 3 keeps the NULs, at the first of which a plain literal would
  // stop.
  return {
      {"no entries", EntryStream().end(), "the block holds no entries"},
      {"first entry a link",
       EntryStream().link("run", "bin/app").file("bin/app", "#!/bin/sh\n", ENTRY_EXECUTABLE).end(),
       "record 1 (\"run\"): the first entry, the program to run, is a link"},
      {"first entry not executable", EntryStream().file("app", "x").end(),
       "record 1 (\"app\"): the first entry, the program to run, is not executable"},
      {"absolute name", with_main().file("/etc/x", "").end(), "record 2 (\"/etc/x\"): the name is absolute"},
      {"dot component", with_main().file("a/./b", "").end(), "has a \".\" component"},
      {"dot-dot component", with_main().file("a/../../b", "").end(), "has a \"..\" component"},
      {"empty component", with_main().file("a//b", "").end(), "has an empty component"},
      {"trailing slash", with_main().file("a/", "").end(), "has an empty component"},
      {"below a link", with_main().link("lib", "/usr/lib").file("lib/libc.so", "").end(),
       "record 3 (\"lib/libc.so\"): the name lies below the link \"lib\" stored earlier"},
      {"below a file", with_main().file("a", "").file("a/b", "").end(), "lies below the file \"a\""},
      {"a directory made earlier", with_main().file("a/b", "").file("a", "").end(),
       "the name is a directory of an earlier entry"},
      {"stored twice", with_main().file("x", "1").link("x", "y").end(), "record 3 (\"x\"): the name is stored twice"},
      {"unknown flag bits", with_main().file("x", "", 4).end(), "flags 4 have unknown bits set"},
      {"empty link target", with_main().link("x", "").end(), "the link target is empty"},
      {"name over 1023 bytes", with_main().file(long_name, "").end(), "record 2: the name is longer than 1023 bytes"},
      {"link target over 1023 bytes", with_main().link("x", long_name).end(),
       "the link target is longer than 1023 bytes"},
      {"no terminator", with_main(), "record 2: the entry stream ends inside the name"},
      {"content cut short", with_main().raw(std::string("x\0\0", 3) + u64_le(10) + "12345"),
       "the entry stream ends inside the content, 5 bytes short"},
      {"bytes after the terminator", with_main().end().raw("junk"), "the frame holds 4 bytes after the terminator"},
  };
}

// Holds only while block excludes the times record, which pack_damage_subject cuts off.
size_t Packed::frame_size() const { return block.size() - kBlockMagicSize - kBlockTrailerSize; }
// Searches for the whole block, so it relies on the launcher carrying the same bytes as the block
// file.
size_t Packed::block_in_launcher() const { return launcher.find(block); }

void write_damage_subject(const fs::path& app) {
  // The #! line and the executable mode make this acceptable as the main program.
  write_file(app / "bin/app", "#!/bin/sh\n" + incompressible_content(20'000, 11), 0755);
  write_file(app / "data/b", incompressible_content(20'000, 12));
  write_file(app / "data/c", incompressible_content(20'000, 13));
}

Packed pack_damage_subject(const fs::path& app, const fs::path& scratch, bool checksum) {
  const std::vector<std::string> options =
      checksum ? std::vector<std::string>{} : std::vector<std::string>{"--no-checksum"};
  // Launcher and block file are packed from the same tree with the same options, so that the block
  // of one can be found in the other.
  const fs::path launcher = pack_tree(app, "bin/app", scratch / "launcher", options);
  std::vector<std::string> block_command = {"block", app, "--main", "bin/app", "-o", scratch / "block", "--quiet"};
  block_command.insert(block_command.end(), options.begin(), options.end());
  const Outcome block = run_program(torvel_pack_program(), {.arguments = block_command});
  if (block.exit_code() != 0) throw std::runtime_error("torvel-pack block: " + block.err);
  // Three entries, so three times behind the block.
  const std::string block_file = read_file(scratch / "block");
  // The 3 is the number of files write_damage_subject writes; with another count the cut between
  // block and times would fall in the wrong place.
  const size_t times_size = kTimesHeaderSize + 3 * kU64FieldSize;
  // Also keeps the unsigned subtractions below from wrapping around.
  if (block_file.size() <= times_size) throw std::runtime_error("torvel-pack block wrote no times record");
  return {checksum,        block_file.substr(0, block_file.size() - times_size),
          block_file.substr(block_file.size() - times_size), read_file(launcher), scratch / "block", launcher};
}

std::vector<Damage> damages_to_packed_files() {
  constexpr int kDamaged = EX_DATAERR;  // what verify ends with when it finds damage
  using Where = std::function<std::optional<size_t>(const Packed&)>;
  const auto in_frame = [](double fraction) -> Where {
    // The fraction counts from behind the magic and is rounded down: 0.125 of a 60,000-byte frame
    // is byte 7,500 of it.
    return [=](const Packed& p) { return kBlockMagicSize + static_cast<size_t>(fraction * p.frame_size()); };
  };
  const auto in_name = [](std::string name, size_t index) -> Where {
    // The NUL is part of the search, so only a complete, terminated name matches, not the same
    // letters at the start of a longer one.
    return [=](const Packed& p) { return p.block.find(name + '\0') + index; };
  };
  const auto in_launcher = [](std::function<size_t(const Packed&, const ElfFile&)> at) -> Where {
    // The launcher is parsed as ELF when the offset is asked for, since symbol and section
    // positions depend on the file just packed.
    return [=](const Packed& p) { return at(p, ElfFile(p.launcher, "the launcher")); };
  };
  // The two statuses are with and without a checksum; 0 marks changes only a checksum reveals.
  // Masking the 'd' of "data/c" with 'd' gives NUL, an empty name that reads as the terminator, so
  // this one is noticed either way. A zstd frame opens with a four-byte magic number, which puts
  // its header's descriptor at offset 4.
  return {
      {"a byte early in the frame", false, in_frame(0.125), 0x01, kDamaged, 0},
      {"a byte in the middle of the frame", false, in_frame(0.5), 0x01, kDamaged, 0},
      {"a byte late in the frame", false, in_frame(0.875), 0x01, kDamaged, 0},
      {"a byte of the first entry's name", false, in_name("bin/app", 4), 0x01, kDamaged, 0},
      {"a name turned into the terminator", false, in_name("data/c", 0), 'd', kDamaged, kDamaged},
      {"a byte of the checksum", false,
       [](const Packed& p) -> std::optional<size_t> {
         // Pairs with kNoSuchByte below: damaged_copy then returns nullopt.
         if (!p.checksum) return std::nullopt;
         // The checksum is the frame's last four bytes, so this is the third of them.
         return p.block.size() - kBlockTrailerSize - 2;
       },
       0x01, kDamaged, kNoSuchByte},
      {"a byte of the trailer", false, [](const Packed& p) { return p.block.size() - kBlockTrailerSize; }, 0x01,
       kDamaged, kDamaged},
      {"a byte of the times record's magic", false, [](const Packed& p) { return p.block.size() + 1; }, 0x01,
       kDamaged, kDamaged},
      {"the times record's count", false, [](const Packed& p) { return p.block.size() + kTimesMagicSize; }, 0x01,
       kDamaged, kDamaged},
      {"the times record's length in the launcher", true,
       in_launcher([](const Packed&, const ElfFile& elf) {
         return elf.symbol_bytes_at(TORVEL_BLOCK_REFERENCE_SYMBOL) + offsetof(LinkedBlock, times_size);
       }),
       0x08, kDamaged, kDamaged},
      {"the frame header's unused bit", false, [](const Packed&) { return kBlockMagicSize + 4; }, 0x10, kDamaged,
       kDamaged},
      {"the frame header's content size", false, [](const Packed&) { return kBlockMagicSize + 5; }, 0x01, kDamaged,
       kDamaged},
      {"the block's length at its size symbol", true,
       in_launcher([](const Packed& p, const ElfFile&) {
         // The size lies behind block and times, padded to a multiple of 8: 13 bytes would put it
         // at 16.
         return p.block_in_launcher() + (p.block.size() + p.times.size() + 7) / 8 * 8;
       }),
       0x01, kDamaged, kDamaged},
      {"the size of the block's section", true,
       in_launcher([](const Packed&, const ElfFile& elf) {
         return elf.section_header_at(TORVEL_BLOCK_SECTION) + offsetof(Elf64_Shdr, sh_size);
       }),
       0x08, kDamaged, kDamaged},
      {"the address of the block's data symbol", true,
       in_launcher([](const Packed&, const ElfFile& elf) {
         return elf.symbol_entry_at(TORVEL_BLOCK_DATA_SYMBOL) + offsetof(Elf64_Sym, st_value);
       }),
       0x10, kDamaged, kDamaged},
      {"the address of the block's size symbol", true,
       in_launcher([](const Packed&, const ElfFile& elf) {
         return elf.symbol_entry_at(TORVEL_BLOCK_SIZE_SYMBOL) + offsetof(Elf64_Sym, st_value);
       }),
       0x08, kDamaged, kDamaged},
  };
}

std::optional<std::string> damaged_copy(const Packed& packed, const Damage& damage) {
  const std::optional<size_t> at = damage.where(packed);
  if (!at) return std::nullopt;
  // Offsets from block.size() onwards fall in the times record, as in the block file itself.
  std::string bytes = damage.launcher ? packed.launcher : packed.block + packed.times;
  if (*at >= bytes.size()) throw std::runtime_error(std::string(damage.what) + ": no such byte in the file");
  // XOR with a nonzero mask changes the byte whatever it held.
  bytes[*at] = static_cast<char>(bytes[*at] ^ damage.mask);
  return bytes;
}

}  // namespace torvel_test
