#include "packer/launcher_image.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "packer/pack_error.h"
#include "payload/block_format.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

std::vector<std::byte> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_system_error("couldn't read " + quote_name(path.native()), errno);
  std::vector<std::byte> data;
  std::byte buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw_system_error("couldn't read " + quote_name(path.native()), error);
    }
    if (got == 0) break;
    data.insert(data.end(), buffer, buffer + got);
  }
  ::close(fd);
  return data;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The linked file, read with every offset checked: a linker other than the
// one expected may lay it out otherwise, and that must end in a message.
class LinkedElf {
 public:
  explicit LinkedElf(const std::vector<std::byte>& image) : image_(image) {
    header = read<Elf64_Ehdr>(0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_phentsize != sizeof(Elf64_Phdr)) {
      refuse("is not a 64-bit ELF executable");
    }
  }

  [[noreturn]] void refuse(const std::string& what) const {
    throw PackError("linking the launcher gave a file torvel-pack cannot put the block into: it " + what);
  }

  template <typename T>
  T read(std::uint64_t offset) const {
    if (offset > image_.size() || image_.size() - offset < sizeof(T)) refuse("is cut short");
    T value;
    std::memcpy(&value, image_.data() + offset, sizeof(T));
    return value;
  }

  std::uint64_t section_header(std::uint64_t index) const { return header.e_shoff + index * sizeof(Elf64_Shdr); }
  Elf64_Shdr section(std::uint64_t index) const { return read<Elf64_Shdr>(section_header(index)); }
  std::uint64_t segment_header(std::uint64_t index) const { return header.e_phoff + index * sizeof(Elf64_Phdr); }
  Elf64_Phdr segment(std::uint64_t index) const { return read<Elf64_Phdr>(segment_header(index)); }

  std::string_view string_at(const Elf64_Shdr& table, std::uint64_t offset) const {
    if (offset >= table.sh_size) refuse("has a name outside its string table");
    const std::uint64_t start = table.sh_offset + offset;
    if (table.sh_offset + table.sh_size > image_.size()) refuse("is cut short");
    const auto* begin = reinterpret_cast<const char*>(image_.data() + start);
    return {begin, strnlen(begin, table.sh_size - offset)};
  }

  std::optional<std::uint64_t> section_named(std::string_view name) const {
    const Elf64_Shdr names = section(header.e_shstrndx);
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
      if (string_at(names, section(i).sh_name) == name) return i;
    }
    return std::nullopt;
  }

  // The file offset of a symbol's entry in the symbol table.
  std::optional<std::uint64_t> symbol_entry(std::string_view name) const {
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
      const Elf64_Shdr table = section(i);
      if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(Elf64_Sym)) continue;
      const Elf64_Shdr strings = section(table.sh_link);
      for (std::uint64_t j = 0; j < table.sh_size / sizeof(Elf64_Sym); ++j) {
        const std::uint64_t entry = table.sh_offset + j * sizeof(Elf64_Sym);
        if (string_at(strings, read<Elf64_Sym>(entry).st_name) == name) return entry;
      }
    }
    return std::nullopt;
  }

  // The file offset of a loaded address, in a section with bytes.
  std::uint64_t file_offset(std::uint64_t address, std::uint64_t size) const {
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
      const Elf64_Shdr candidate = section(i);
      if (candidate.sh_type != SHT_NOBITS && (candidate.sh_flags & SHF_ALLOC) != 0 && address >= candidate.sh_addr &&
          address - candidate.sh_addr + size <= candidate.sh_size) {
        return candidate.sh_offset + (address - candidate.sh_addr);
      }
    }
    refuse("has no bytes at the address of " TORVEL_BLOCK_REFERENCE_SYMBOL);
  }

  // The relocation the loader applies at an address, if any.
  std::optional<Elf64_Rela> relocation_at(std::uint64_t address) const {
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
      const Elf64_Shdr table = section(i);
      if (table.sh_type != SHT_RELA || (table.sh_flags & SHF_ALLOC) == 0) continue;
      for (std::uint64_t j = 0; j < table.sh_size / sizeof(Elf64_Rela); ++j) {
        const auto relocation = read<Elf64_Rela>(table.sh_offset + j * sizeof(Elf64_Rela));
        if (relocation.r_offset == address) return relocation;
      }
    }
    return std::nullopt;
  }

  Elf64_Ehdr header;

 private:
  const std::vector<std::byte>& image_;
};

// The block's section as assembled: its length word alone, 0.
constexpr std::uint64_t kEmptyBlockSectionSize = kU64FieldSize;

LauncherWriter::Layout find_layout(const LinkedElf& elf) {
  const std::optional<std::uint64_t> block_index = elf.section_named(TORVEL_BLOCK_SECTION);
  if (!block_index) elf.refuse("has no " TORVEL_BLOCK_SECTION " section");
  const Elf64_Shdr block = elf.section(*block_index);
  if (block.sh_type != SHT_PROGBITS || block.sh_size != kEmptyBlockSectionSize || (block.sh_flags & SHF_WRITE) != 0 ||
      elf.read<std::uint64_t>(block.sh_offset) != 0) {
    elf.refuse("has a " TORVEL_BLOCK_SECTION " section other than the one assembled");
  }
  const std::uint64_t tail = block.sh_offset + block.sh_size;
  for (std::uint64_t i = 0; i < elf.header.e_shnum; ++i) {
    const Elf64_Shdr other = elf.section(i);
    if ((other.sh_flags & SHF_ALLOC) == 0 || i == *block_index) continue;
    if (other.sh_addr >= block.sh_addr || (other.sh_type != SHT_NOBITS && other.sh_offset >= tail)) {
      elf.refuse("places another section after " TORVEL_BLOCK_SECTION);
    }
  }
  if (elf.header.e_phoff + elf.header.e_phnum * sizeof(Elf64_Phdr) > block.sh_offset) {
    elf.refuse("has its program headers after " TORVEL_BLOCK_SECTION);
  }

  std::optional<std::uint64_t> block_segment;
  for (std::uint64_t i = 0; i < elf.header.e_phnum; ++i) {
    const Elf64_Phdr segment = elf.segment(i);
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_offset == block.sh_offset && segment.p_vaddr == block.sh_addr) {
      if (segment.p_filesz != block.sh_size || segment.p_memsz != block.sh_size || (segment.p_flags & PF_W) != 0) {
        elf.refuse("does not give " TORVEL_BLOCK_SECTION " a read-only segment of its own");
      }
      block_segment = i;
    } else if (segment.p_vaddr + segment.p_memsz > block.sh_addr) {
      elf.refuse("loads another segment after " TORVEL_BLOCK_SECTION);
    }
  }
  if (!block_segment) elf.refuse("does not give " TORVEL_BLOCK_SECTION " a segment of its own");

  const std::optional<std::uint64_t> size_symbol = elf.symbol_entry(TORVEL_BLOCK_SIZE_SYMBOL);
  const std::optional<std::uint64_t> reference_symbol = elf.symbol_entry(TORVEL_BLOCK_REFERENCE_SYMBOL);
  if (!size_symbol || !reference_symbol) elf.refuse("has no symbol table with the block's symbols");
  const std::uint64_t reference_address = elf.read<Elf64_Sym>(*reference_symbol).st_value;
  const std::uint64_t reference = elf.file_offset(reference_address, sizeof(LinkedBlock));
  // The address word: a relocation to the block's start in a position-
  // independent launcher, the address itself in any other.
  const std::optional<Elf64_Rela> relocation = elf.relocation_at(reference_address);
  const bool points_at_block =
      relocation ? ELF64_R_TYPE(relocation->r_info) == R_X86_64_RELATIVE &&
                       static_cast<std::uint64_t>(relocation->r_addend) == block.sh_addr
                 : elf.read<std::uint64_t>(reference) == block.sh_addr;
  if (!points_at_block || reference + sizeof(LinkedBlock) > block.sh_offset) {
    elf.refuse("does not refer to the block through " TORVEL_BLOCK_REFERENCE_SYMBOL);
  }
  return {block.sh_offset, elf.section_header(*block_index), elf.segment_header(*block_segment), *size_symbol,
          reference + offsetof(LinkedBlock, size)};
}

template <typename T>
void put(std::vector<std::byte>& image, std::uint64_t offset, const T& value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

}  // namespace

LauncherWriter::LauncherWriter(const fs::path& linked, const fs::path& output)
    : image_(read_whole_file(linked)), layout_(find_layout(LinkedElf(image_))), out_(output, 0755) {
  out_.write({image_.data(), layout_.block_offset});
}

void LauncherWriter::write(Bytes bytes) {
  out_.write(bytes);
  block_size_ += bytes.size();
}

// The section becomes the block, padding to 8 bytes and the length; the
// rest of the file moves by a multiple of every alignment it holds.
void LauncherWriter::commit() {
  LinkedElf elf(image_);
  const std::uint64_t padded = round_up(block_size_, kU64FieldSize);
  const std::uint64_t section_size = padded + kU64FieldSize;
  const std::uint64_t tail = layout_.block_offset + kEmptyBlockSectionSize;
  std::uint64_t alignment = kU64FieldSize;
  for (std::uint64_t i = 0; i < elf.header.e_shnum; ++i) {
    const Elf64_Shdr section = elf.section(i);
    if (section.sh_offset >= tail) alignment = std::max<std::uint64_t>(alignment, section.sh_addralign);
  }
  const std::uint64_t shift = round_up(padded, alignment);

  for (std::uint64_t i = 0; i < elf.header.e_shnum; ++i) {
    Elf64_Shdr section = elf.section(i);
    if (section.sh_offset >= tail) section.sh_offset += shift;
    put(image_, elf.section_header(i), section);
  }
  auto block_section = elf.read<Elf64_Shdr>(layout_.block_section_header);
  block_section.sh_size = section_size;
  put(image_, layout_.block_section_header, block_section);
  auto block_segment = elf.read<Elf64_Phdr>(layout_.block_segment_header);
  block_segment.p_filesz = block_segment.p_memsz = section_size;
  put(image_, layout_.block_segment_header, block_segment);
  auto size_symbol = elf.read<Elf64_Sym>(layout_.size_symbol_entry);
  size_symbol.st_value += padded;
  put(image_, layout_.size_symbol_entry, size_symbol);
  put(image_, layout_.reference_length, block_size_);
  Elf64_Ehdr header = elf.header;
  if (header.e_shoff >= tail) header.e_shoff += shift;
  put(image_, 0, header);

  // Padding, the length, the gap to the moved rest, the rest; then the
  // file's beginning once more, with the new sizes and offsets.
  std::vector<std::byte> between(shift - padded + (padded - block_size_) + kU64FieldSize);
  unsigned char length[kU64FieldSize];
  write_u64_le(block_size_, length);
  std::memcpy(between.data() + (padded - block_size_), length, sizeof length);
  out_.write(between);
  out_.write({image_.data() + tail, image_.size() - tail});
  out_.write_at(0, {image_.data(), layout_.block_offset});
  out_.commit();
}

}  // namespace torvel::pack
