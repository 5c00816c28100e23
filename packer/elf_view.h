// Bounds-checked views of a 64-bit little-endian ELF file's structures, for
// reading launchers and whatever list and verify are given: the file may be
// anything. Every sum of offsets and sizes is checked against wrap-around
// before it is compared, the header tables lie inside the file, and every
// problem ends in a PackError that begins with the prefix it was given, of
// the kind of failure it was given.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "packer/byte_sink.h"
#include "packer/pack_error.h"

namespace torvel::pack {

class ElfView {
 public:
  // `who` begins every refusal: the file's quoted name, or what made it.
  // `failure` is what a problem with the file is: damage to an input, or
  // torvel-pack's own launcher laid out wrong.
  ElfView(Bytes file, std::string who, Failure failure);

  const Elf64_Ehdr& header() const { return header_; }
  Bytes file() const { return file_; }

  template <typename T>
  T read(std::uint64_t offset) const {
    if (offset > file_.size() || file_.size() - offset < sizeof(T)) refuse("is cut short");
    T value;
    std::memcpy(&value, file_.data() + offset, sizeof(T));
    return value;
  }
  // a + b, refused as damage when it wraps around.
  std::uint64_t sum(std::uint64_t a, std::uint64_t b) const;
  // An 8-byte number as the block format codes it.
  std::uint64_t read_u64(std::uint64_t offset) const;
  Bytes bytes_at(std::uint64_t offset, std::uint64_t size, const std::string& what) const;

  // Where a header lies in the file, and the header itself: always inside
  // the file.
  std::uint64_t section_header(std::uint64_t index) const;
  Elf64_Shdr section(std::uint64_t index) const { return read<Elf64_Shdr>(section_header(index)); }
  std::uint64_t segment_header(std::uint64_t index) const;
  Elf64_Phdr segment(std::uint64_t index) const { return read<Elf64_Phdr>(segment_header(index)); }

  std::string_view string_at(const Elf64_Shdr& table, std::uint64_t offset) const;
  std::optional<std::uint64_t> section_index(std::string_view name) const;
  std::optional<Elf64_Shdr> section_named(std::string_view name) const;

  // The file offset of a defined symbol's entry in the symbol table, and
  // that of the bytes at its value, inside the section that holds them.
  std::optional<std::uint64_t> symbol_entry(std::string_view name) const;
  std::optional<std::uint64_t> symbol_offset(std::string_view name) const;

  // The relocation the loader applies at an address, if any.
  std::optional<Elf64_Rela> relocation_at(std::uint64_t address) const;

  [[noreturn]] void refuse(const std::string& problem) const;

 private:
  Bytes file_;
  std::string who_;
  Failure failure_;
  Elf64_Ehdr header_;
};

}  // namespace torvel::pack
