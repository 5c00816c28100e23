/*
 * Turns file offsets, indexes, names and addresses into ELF headers, strings and byte ranges, and
 * throws through refuse as soon as a value does not fit the file. The constructor checks both
 * header tables once, and the index lookups rely on that for their arithmetic. Searches walk the
 * section table from its start and return the first match: finding nothing gives an empty
 * optional, while damage met on the way throws. Strings and ranges handed out point into the
 * file's bytes and must not outlive them.
 */
#include "packer/elf_view.h"

#include <array>

#include "packer/pack_error.h"
#include "payload/block_format.h"

namespace torvel::pack {

ElfView::ElfView(Bytes file, std::string who, Failure failure)
    : file_(file), who_(std::move(who)), failure_(failure) {
  header_ = read<Elf64_Ehdr>(0);
  if (header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB) {
    refuse("is not a 64-bit little-endian executable");
  }
  // Checked even when the file has no section headers, unlike the program header size below.
  if (header_.e_shentsize != sizeof(Elf64_Shdr)) refuse("has an unexpected section header size");
  if (header_.e_phnum > 0 && header_.e_phentsize != sizeof(Elf64_Phdr)) {
    refuse("has an unexpected program header size");
  }
  // Both tables whole inside the file: every header offset handed out is
  // then one the file has, and so is every place a header is patched.
  bytes_at(header_.e_shoff, std::uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr), "its section headers");
  // Called only for its check, the range is dropped. The count has 16 bits, so the product cannot
  // wrap.
  bytes_at(header_.e_phoff, std::uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr), "its program headers");
}

std::uint64_t ElfView::sum(std::uint64_t a, std::uint64_t b) const {
  std::uint64_t total;
  if (__builtin_add_overflow(a, b, &total)) refuse("declares offsets or sizes that wrap around");
  return total;
}

std::uint64_t ElfView::read_u64(std::uint64_t offset) const {
  return read_u64_le(read<std::array<unsigned char, kU64FieldSize>>(offset).data());
}

Bytes ElfView::bytes_at(std::uint64_t offset, std::uint64_t size, const std::string& what) const {
  // The first test keeps the subtraction from wrapping. In a 100-byte file, offset 90 with size 20
  // is refused, as only 10 bytes remain; offset 100 with size 0 passes.
  if (offset > file_.size() || file_.size() - offset < size) refuse("declares " + what + " beyond its end");
  return file_.subspan(offset, size);
}

std::uint64_t ElfView::section_header(std::uint64_t index) const {
  if (index >= header_.e_shnum) refuse("names a section that does not exist");
  // Cannot wrap: the constructor found the whole table inside the file, and the index is below its
  // count.
  return header_.e_shoff + index * sizeof(Elf64_Shdr);
}

std::uint64_t ElfView::segment_header(std::uint64_t index) const {
  if (index >= header_.e_phnum) refuse("names a segment that does not exist");
  return header_.e_phoff + index * sizeof(Elf64_Phdr);
}

std::string_view ElfView::string_at(const Elf64_Shdr& table, std::uint64_t offset) const {
  // Compared without adding: offset plus size may wrap around.
  if (offset >= table.sh_size || table.sh_offset > file_.size() || table.sh_size > file_.size() - table.sh_offset) {
    refuse("has a damaged string table");
  }
  const char* start = reinterpret_cast<const char*>(file_.data() + table.sh_offset + offset);
  // A string without a NUL ends at the table's end instead of running on into the bytes behind it.
  return {start, ::strnlen(start, table.sh_size - offset)};
}

std::optional<std::uint64_t> ElfView::section_index(std::string_view name) const {
  if (header_.e_shstrndx == SHN_UNDEF) return std::nullopt;
  const Elf64_Shdr names = section(header_.e_shstrndx);
  for (std::uint64_t i = 0; i < header_.e_shnum; ++i) {
    if (string_at(names, section(i).sh_name) == name) return i;
  }
  return std::nullopt;
}

std::optional<Elf64_Shdr> ElfView::section_named(std::string_view name) const {
  const std::optional<std::uint64_t> index = section_index(name);
  if (!index) return std::nullopt;
  return section(*index);
}

std::optional<std::uint64_t> ElfView::symbol_entry(std::string_view name) const {
  for (std::uint64_t i = 0; i < header_.e_shnum; ++i) {
    const Elf64_Shdr table = section(i);
    if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(Elf64_Sym)) continue;
    // With the whole table inside the file, the entry offsets computed below cannot wrap.
    bytes_at(table.sh_offset, table.sh_size, "its symbol table");
    const Elf64_Shdr strings = section(table.sh_link);
    for (std::uint64_t j = 0; j < table.sh_size / sizeof(Elf64_Sym); ++j) {
      const std::uint64_t entry = table.sh_offset + j * sizeof(Elf64_Sym);
      const Elf64_Sym symbol = read<Elf64_Sym>(entry);
      // Undefined symbols and reserved indexes such as SHN_ABS name no section, so symbol_offset
      // can look up the home section of whatever is returned.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE) continue;
      if (string_at(strings, symbol.st_name) == name) return entry;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ElfView::symbol_offset(std::string_view name) const {
  const std::optional<std::uint64_t> entry = symbol_entry(name);
  if (!entry) return std::nullopt;
  const Elf64_Sym symbol = read<Elf64_Sym>(*entry);
  const Elf64_Shdr home = section(symbol.st_shndx);
  // A NOBITS section has no bytes in the file to point at. A value exactly at the section's end is
  // accepted, as a symbol may mark an end.
  if (home.sh_type == SHT_NOBITS || symbol.st_value < home.sh_addr || symbol.st_value - home.sh_addr > home.sh_size) {
    refuse("has a damaged symbol table");
  }
  // Address to file offset: a value of 0x1010 in a section at address 0x1000 and offset 0x400
  // gives 0x410.
  return sum(home.sh_offset, symbol.st_value - home.sh_addr);
}

std::optional<Elf64_Rela> ElfView::relocation_at(std::uint64_t address) const {
  for (std::uint64_t i = 0; i < header_.e_shnum; ++i) {
    const Elf64_Shdr table = section(i);
    // Relocation sections without SHF_ALLOC are not loaded, so the loader never applies them.
    if (table.sh_type != SHT_RELA || (table.sh_flags & SHF_ALLOC) == 0) continue;
    bytes_at(table.sh_offset, table.sh_size, "its relocations");
    for (std::uint64_t j = 0; j < table.sh_size / sizeof(Elf64_Rela); ++j) {
      const auto relocation = read<Elf64_Rela>(table.sh_offset + j * sizeof(Elf64_Rela));
      if (relocation.r_offset == address) return relocation;
    }
  }
  return std::nullopt;
}

void ElfView::refuse(const std::string& problem) const { throw PackError(failure_, who_ + " " + problem); }

}  // namespace torvel::pack
