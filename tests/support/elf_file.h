// The one ELF fixture of the tests: ElfImage builds the small ELF files the
// tests judge (header, program headers, a dynamic segment with its strings
// and version needs), each damaged row a one-line edit of a sound image;
// ElfFile reads what a test inspects in a launcher or a program (sections
// by name, symbols, program headers, the dynamic segment). Both check every
// offset, count and string against the file and throw, naming what does
// not fit, rather than read past it: a test given a damaged file fails
// with a message.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace torvel_test {

namespace fs = std::filesystem;

// Throws, naming `what`, unless `size` bytes at `offset` lie within a file
// of `file_size` bytes.
void check_within(std::uint64_t file_size, std::uint64_t offset, std::uint64_t size, std::string_view what);

// ---------------------------------------------------------------------------
// Building.

// Where ElfImage loads its one PT_LOAD segment: addresses and offsets
// differ, as they do in a file a linker made.
constexpr std::uint64_t kElfLoadAddress = 0x400000;
// Program headers the builder leaves room for, so an edit may add some.
constexpr std::uint64_t kElfSegmentRoom = 8;

struct ElfVersionNeed {
  std::string library;
  std::string version;
  bool weak = false;
};

// What a file built by build_elf holds. It has a dynamic segment when it
// names any dynamic entry (needed, soname, rpath, runpath, flags, flags_1,
// versions); its string table then always follows.
struct ElfSpec {
  unsigned char elf_class = ELFCLASS64;  // the header stays 64-bit; only the identification changes
  std::uint16_t type = ET_DYN;
  std::uint16_t machine = EM_X86_64;
  std::uint64_t entry = 0;
  std::string interpreter = {};  // empty: no PT_INTERP
  std::vector<std::string> needed = {};
  std::string soname = {};
  std::optional<std::string> rpath = {};
  std::optional<std::string> runpath = {};
  std::uint64_t flags = 0;    // DT_FLAGS when not 0
  std::uint64_t flags_1 = 0;  // DT_FLAGS_1 when not 0
  std::vector<ElfVersionNeed> versions = {};  // a library's versions next to each other
};

// A built file and where each part went, with the edits that damage one.
// Every edit throws when the file has no such part or the edit would
// reach past its end.
struct ElfImage {
  std::vector<std::byte> bytes;
  std::uint64_t interpreter = 0;  // offset of PT_INTERP's name
  std::uint64_t strings = 0;      // offset of the dynamic string table
  std::uint64_t strings_size = 0;
  std::uint64_t versions = 0;  // offset of the first Elf64_Verneed
  std::uint64_t dynamic = 0;   // offset of the dynamic segment
  std::uint64_t dynamic_size = 0;

  template <typename T>
  T get(std::uint64_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    check_within(bytes.size(), offset, sizeof(T), "a read of the built ELF file");
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
  template <typename T>
  void put(std::uint64_t offset, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    check_within(bytes.size(), offset, sizeof(T), "an edit of the built ELF file");
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }

  template <typename Field>
  void set_header(Field Elf64_Ehdr::*member, std::type_identity_t<Field> value) {
    auto header = get<Elf64_Ehdr>(0);
    header.*member = value;
    put(0, header);
  }
  // The offset of the first program header of `type`.
  std::uint64_t segment_at(std::uint32_t type) const;
  Elf64_Phdr segment(std::uint32_t type) const { return get<Elf64_Phdr>(segment_at(type)); }
  template <typename Field>
  void set_segment(std::uint32_t type, Field Elf64_Phdr::*member, std::type_identity_t<Field> value) {
    auto segment = get<Elf64_Phdr>(segment_at(type));
    segment.*member = value;
    put(segment_at(type), segment);
  }
  // One more program header, after the last.
  void add_segment(const Elf64_Phdr& segment);

  // The offset of the dynamic entry of `tag`, DT_NULL included.
  std::uint64_t entry_at(std::int64_t tag) const;
  void set_entry(std::int64_t tag, std::uint64_t value) { put(entry_at(tag), Elf64_Dyn{tag, {value}}); }
  // An entry every reader passes over, in place of one it needs.
  void drop_entry(std::int64_t tag) { put(entry_at(tag), Elf64_Dyn{DT_DEBUG, {0}}); }

  template <typename Field>
  void set_first_version_need(Field Elf64_Verneed::*member, std::type_identity_t<Field> value) {
    auto need = get<Elf64_Verneed>(versions);
    need.*member = value;
    put(versions, need);
  }

  // The file cut short to its first `size` bytes.
  void cut_to(std::uint64_t size);
};

// Laid out as a linker lays one out: the header, room for kElfSegmentRoom
// program headers, the interpreter's name, the string table, the version
// needs, the dynamic segment; one PT_LOAD over all of it.
ElfImage build_elf(const ElfSpec& spec);

// ---------------------------------------------------------------------------
// Reading.

// A 64-bit little-endian ELF file, read as its headers say, every part of
// it checked against its size before it is read.
class ElfFile {
 public:
  // `name` goes into every message; the header is checked here.
  explicit ElfFile(std::string bytes, std::string name = "the ELF file");

  const std::string& bytes() const { return bytes_; }
  const Elf64_Ehdr& header() const { return header_; }

  template <typename T>
  T at(std::uint64_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    check(offset, sizeof(T), "a read");
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  std::string_view slice(std::uint64_t offset, std::uint64_t size) const;

  std::vector<Elf64_Phdr> segments() const;
  // The one program header of `type`; throws when there is none.
  Elf64_Phdr segment(std::uint32_t type) const;
  // The dynamic segment's entries before DT_NULL; throws without a dynamic
  // segment or when no DT_NULL ends it.
  std::vector<Elf64_Dyn> dynamic_entries() const;

  std::vector<Elf64_Shdr> sections() const;
  std::optional<Elf64_Shdr> find_section(std::string_view name) const;
  Elf64_Shdr section(std::string_view name) const;  // throws when there is none
  // The file offset of the section's header.
  std::uint64_t section_header_at(std::string_view name) const;
  // A section's entries of type T (relocations, symbols).
  template <typename T>
  std::vector<T> entries(const Elf64_Shdr& table) const {
    check(table.sh_offset, table.sh_size, "a section's entries");
    std::vector<T> all;
    for (std::uint64_t at_ = 0; at_ + sizeof(T) <= table.sh_size; at_ += sizeof(T)) {
      all.push_back(at<T>(table.sh_offset + at_));
    }
    return all;
  }

  // Symbols of the symbol table (SHT_SYMTAB) defined in the file.
  std::optional<Elf64_Sym> find_symbol(std::string_view name) const;
  Elf64_Sym symbol(std::string_view name) const;  // throws when there is none
  // The file offset of the symbol's entry in its table.
  std::uint64_t symbol_entry_at(std::string_view name) const;
  // The file offset of the bytes at the symbol's address, through the
  // section that holds them.
  std::uint64_t symbol_bytes_at(std::string_view name) const;

 private:
  void check(std::uint64_t offset, std::uint64_t size, std::string_view what) const;
  [[noreturn]] void fail(const std::string& why) const;
  Elf64_Shdr section(std::uint64_t index) const;
  // The NUL-ended string at `offset` within the string table section `table`.
  std::string_view string_in(std::uint64_t table, std::uint64_t offset) const;
  std::optional<std::uint64_t> find_symbol_entry(std::string_view name) const;

  std::string bytes_;
  std::string name_;
  Elf64_Ehdr header_{};
};

// The file at `path`, named by it in messages.
ElfFile read_elf_file(const fs::path& path);

}  // namespace torvel_test
