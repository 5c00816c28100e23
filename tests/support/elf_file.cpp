/*
 * Builds ELF images byte by byte from a spec, and parses ELF files into headers, sections and
 * symbols. build_elf gathers the dynamic strings and entries first, lays the parts out behind one
 * another and then fills in the bytes; segment_at, entry_at and add_segment work on the finished
 * image. ElfFile keeps the whole file and a copy of its header, and its lookups by name go from
 * section headers to string tables and symbols. Tables named by the file are checked against its
 * size before they are read, and what does not fit ends in an exception.
 */
#include "tests/support/elf_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvel_test {

// Comparing size with what is left after offset avoids the sum offset + size, which could wrap
// around for huge values from a file. With 100 bytes, offset 90 and size 20 fail as 20 > 10, while
// offset 100 with size 0 passes.
void check_within(std::uint64_t file_size, std::uint64_t offset, std::uint64_t size, std::string_view what) {
  if (offset <= file_size && size <= file_size - offset) return;
  throw std::out_of_range(std::string(what) + ": " + std::to_string(size) + " bytes at offset " +
                          std::to_string(offset) + " lie beyond the end of the file of " + std::to_string(file_size) +
                          " bytes");
}

// ---------------------------------------------------------------------------
// Building.

namespace {

// Rounds up to a multiple of 8, so 57 becomes 64 and 64 stays.
std::uint64_t aligned(std::uint64_t offset) { return (offset + 7) & ~std::uint64_t{7}; }

// Has to name each field for which build_elf adds a dynamic entry; one left out would get its
// entry without DT_STRTAB, DT_NULL or a PT_DYNAMIC segment. An rpath or runpath that is set counts
// even when its text is empty.
bool has_dynamic_entries(const ElfSpec& spec) {
  return !spec.needed.empty() || !spec.soname.empty() || spec.rpath || spec.runpath || spec.flags != 0 ||
         spec.flags_1 != 0 || !spec.versions.empty();
}

// The dynamic string table as it grows: a name's offset is where it went.
struct StringTable {
  std::string bytes = std::string(1, '\0');

  // Repeated names are stored again. In a new table "libc.so.6" goes to 1, behind the leading NUL,
  // and the next name to 11, after its nine characters and their NUL.
  std::uint64_t add(const std::string& text) {
    const std::uint64_t offset = bytes.size();
    bytes += text;
    bytes += '\0';
    return offset;
  }
};

struct VersionNeeds {
  std::vector<std::byte> bytes;
  std::uint64_t libraries = 0;
};

template <typename T>
void append(std::vector<std::byte>& bytes, const T& value) {
  const auto* raw = reinterpret_cast<const std::byte*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// One Elf64_Verneed a library, its Elf64_Vernaux after it.
VersionNeeds build_version_needs(const std::vector<ElfVersionNeed>& versions, StringTable& strings) {
  VersionNeeds needs;
  for (size_t i = 0; i < versions.size();) {
    // Only neighbouring entries of one library are grouped, so a library that turns up again later
    // gets a second Elf64_Verneed.
    size_t end = i;
    while (end < versions.size() && versions[end].library == versions[i].library) ++end;
    const bool last_library = end == versions.size();
    const auto count = static_cast<Elf64_Half>(end - i);
    // The link to the next record counts from this one's start and is 0 on the last. With two
    // versions it is 16 + 2 * 16 = 48 bytes.
    append(needs.bytes,
           Elf64_Verneed{VER_NEED_CURRENT, count, static_cast<Elf64_Word>(strings.add(versions[i].library)),
                         sizeof(Elf64_Verneed),
                         last_library ? 0u
                                      : static_cast<Elf64_Word>(sizeof(Elf64_Verneed) + count * sizeof(Elf64_Vernaux))});
    for (size_t j = i; j < end; ++j) {
      // Version indexes 0 and 1 are reserved for local and global symbols, hence j + 2; j runs on
      // across libraries, so they do not reuse each other's indexes.
      append(needs.bytes,
             Elf64_Vernaux{0, static_cast<Elf64_Half>(versions[j].weak ? VER_FLG_WEAK : 0), static_cast<Elf64_Half>(j + 2),
                           static_cast<Elf64_Word>(strings.add(versions[j].version)),
                           j + 1 == end ? 0u : static_cast<Elf64_Word>(sizeof(Elf64_Vernaux))});
    }
    ++needs.libraries;
    i = end;
  }
  return needs;
}

}  // namespace

// Returns the file offset of the first matching program header, not of the segment's contents. The
// ELF header is read from the bytes anew, so segments from add_segment are found too.
std::uint64_t ElfImage::segment_at(std::uint32_t type) const {
  const auto header = get<Elf64_Ehdr>(0);
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const std::uint64_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
    if (get<Elf64_Phdr>(at).p_type == type) return at;
  }
  throw std::invalid_argument("the built ELF file has no program header of type " + std::to_string(type));
}

// New headers go into the slots build_elf keeps free between the ELF header and the interpreter
// name, so no other part has to move; one more than kElfSegmentRoom would overwrite that name.
void ElfImage::add_segment(const Elf64_Phdr& segment) {
  const auto header = get<Elf64_Ehdr>(0);
  if (header.e_phnum >= kElfSegmentRoom) {
    throw std::invalid_argument("the built ELF file has room for " + std::to_string(kElfSegmentRoom) +
                                " program headers");
  }
  put(header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr), segment);
  set_header(&Elf64_Ehdr::e_phnum, static_cast<Elf64_Half>(header.e_phnum + 1));
}

std::uint64_t ElfImage::entry_at(std::int64_t tag) const {
  for (std::uint64_t at = dynamic; at + sizeof(Elf64_Dyn) <= dynamic + dynamic_size; at += sizeof(Elf64_Dyn)) {
    if (get<Elf64_Dyn>(at).d_tag == tag) return at;
  }
  throw std::invalid_argument("the built ELF file has no dynamic entry of tag " + std::to_string(tag));
}

// Only shortens: a size above the present one throws. The stored offsets are left alone and may
// then point past the end.
void ElfImage::cut_to(std::uint64_t size) {
  check_within(bytes.size(), 0, size, "a cut of the built ELF file");
  bytes.resize(size);
}

ElfImage build_elf(const ElfSpec& spec) {
  ElfImage image;
  const bool dynamic = has_dynamic_entries(spec);
  StringTable strings;
  std::vector<Elf64_Dyn> entries;
  for (const std::string& name : spec.needed) entries.push_back({DT_NEEDED, {strings.add(name)}});
  if (!spec.soname.empty()) entries.push_back({DT_SONAME, {strings.add(spec.soname)}});
  if (spec.rpath) entries.push_back({DT_RPATH, {strings.add(*spec.rpath)}});
  if (spec.runpath) entries.push_back({DT_RUNPATH, {strings.add(*spec.runpath)}});
  if (spec.flags != 0) entries.push_back({DT_FLAGS, {spec.flags}});
  if (spec.flags_1 != 0) entries.push_back({DT_FLAGS_1, {spec.flags_1}});
  // Has to run before strings_size is taken below, since it adds library and version names to the
  // same table.
  const VersionNeeds versions = build_version_needs(spec.versions, strings);

  // The dynamic table is laid out last because its entries hold the addresses and sizes of the
  // parts before it, and their number is not settled until those are known.
  image.interpreter = sizeof(Elf64_Ehdr) + kElfSegmentRoom * sizeof(Elf64_Phdr);
  image.strings = aligned(image.interpreter + spec.interpreter.size() + 1);
  image.strings_size = strings.bytes.size();
  image.versions = aligned(image.strings + image.strings_size);
  image.dynamic = aligned(image.versions + versions.bytes.size());
  if (dynamic) {
    // The single PT_LOAD maps the file from offset 0 to kElfLoadAddress, so an address is that
    // base plus the file offset.
    entries.push_back({DT_STRTAB, {kElfLoadAddress + image.strings}});
    entries.push_back({DT_STRSZ, {image.strings_size}});
    if (versions.libraries > 0) {
      entries.push_back({DT_VERNEED, {kElfLoadAddress + image.versions}});
      entries.push_back({DT_VERNEEDNUM, {versions.libraries}});
    }
    entries.push_back({DT_NULL, {0}});
  }
  image.dynamic_size = entries.size() * sizeof(Elf64_Dyn);
  image.bytes.resize(image.dynamic + image.dynamic_size);

  std::vector<Elf64_Phdr> segments;
  const std::uint64_t size = image.bytes.size();
  segments.push_back({PT_LOAD, PF_R, 0, kElfLoadAddress, kElfLoadAddress, size, size, 0x1000});
  if (!spec.interpreter.empty()) {
    const std::uint64_t name_size = spec.interpreter.size() + 1;
    segments.push_back({PT_INTERP, PF_R, image.interpreter, kElfLoadAddress + image.interpreter, 0, name_size,
                        name_size, 1});
  }
  if (dynamic) {
    segments.push_back({PT_DYNAMIC, PF_R | PF_W, image.dynamic, kElfLoadAddress + image.dynamic, 0,
                        image.dynamic_size, image.dynamic_size, 8});
  }
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = spec.elf_class;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = spec.type;
  header.e_machine = spec.machine;
  header.e_version = EV_CURRENT;
  header.e_entry = spec.entry;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(segments.size());
  header.e_shentsize = sizeof(Elf64_Shdr);
  image.put(0, header);
  for (size_t i = 0; i < segments.size(); ++i) image.put(header.e_phoff + i * sizeof(Elf64_Phdr), segments[i]);
  std::memcpy(image.bytes.data() + image.interpreter, spec.interpreter.c_str(), spec.interpreter.size() + 1);
  std::memcpy(image.bytes.data() + image.strings, strings.bytes.data(), strings.bytes.size());
  if (!versions.bytes.empty()) {
    std::memcpy(image.bytes.data() + image.versions, versions.bytes.data(), versions.bytes.size());
  }
  for (size_t i = 0; i < entries.size(); ++i) image.put(image.dynamic + i * sizeof(Elf64_Dyn), entries[i]);
  return image;
}

// ---------------------------------------------------------------------------
// Reading.

ElfFile::ElfFile(std::string bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {
  // The length has to be checked before the copy, which reads a full Elf64_Ehdr. Later methods
  // rely on header_ describing 64-bit little-endian structures.
  if (bytes_.size() < sizeof(Elf64_Ehdr)) {
    fail("its header is cut short (" + std::to_string(bytes_.size()) + " bytes)");
  }
  std::memcpy(&header_, bytes_.data(), sizeof header_);
  if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) fail("it has no ELF magic");
  if (header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB) {
    fail("it is not a 64-bit little-endian ELF file");
  }
}

// Never returns, which lets dynamic_entries and section_header_at end on a call to it.
void ElfFile::fail(const std::string& why) const { throw std::runtime_error(name_ + ": " + why); }

void ElfFile::check(std::uint64_t offset, std::uint64_t size, std::string_view what) const {
  try {
    check_within(bytes_.size(), offset, size, what);
  } catch (const std::out_of_range& error) {
    fail(error.what());
  }
}

// The view points into bytes_ and must not outlive this object.
std::string_view ElfFile::slice(std::uint64_t offset, std::uint64_t size) const {
  check(offset, size, "a slice");
  return std::string_view(bytes_).substr(offset, size);
}

std::vector<Elf64_Phdr> ElfFile::segments() const {
  // Returns before the entry size is checked, as a file with no program headers may give that size
  // as 0.
  if (header_.e_phnum == 0) return {};
  if (header_.e_phnum == PN_XNUM) fail("its program headers are counted in its first section header");
  if (header_.e_phentsize != sizeof(Elf64_Phdr)) {
    fail("its program headers are " + std::to_string(header_.e_phentsize) + " bytes each");
  }
  check(header_.e_phoff, header_.e_phnum * sizeof(Elf64_Phdr), "its program headers");
  std::vector<Elf64_Phdr> all;
  for (std::uint64_t i = 0; i < header_.e_phnum; ++i) all.push_back(at<Elf64_Phdr>(header_.e_phoff + i * sizeof(Elf64_Phdr)));
  return all;
}

// Looks at all headers before returning, so a type that may occur repeatedly, such as PT_LOAD,
// fails when there are two.
Elf64_Phdr ElfFile::segment(std::uint32_t type) const {
  std::optional<Elf64_Phdr> found;
  for (const Elf64_Phdr& segment : segments()) {
    if (segment.p_type != type) continue;
    if (found) fail("it has more than one program header of type " + std::to_string(type));
    found = segment;
  }
  if (!found) fail("it has no program header of type " + std::to_string(type));
  return *found;
}

std::vector<Elf64_Dyn> ElfFile::dynamic_entries() const {
  const Elf64_Phdr dynamic = segment(PT_DYNAMIC);
  check(dynamic.p_offset, dynamic.p_filesz, "its dynamic segment");
  std::vector<Elf64_Dyn> entries;
  // Entries after DT_NULL are ignored and DT_NULL itself is not returned. A local called at would
  // hide the member template used below.
  for (std::uint64_t at_ = 0; at_ + sizeof(Elf64_Dyn) <= dynamic.p_filesz; at_ += sizeof(Elf64_Dyn)) {
    const auto entry = at<Elf64_Dyn>(dynamic.p_offset + at_);
    if (entry.d_tag == DT_NULL) return entries;
    entries.push_back(entry);
  }
  fail("its dynamic segment does not end with DT_NULL");
}

std::vector<Elf64_Shdr> ElfFile::sections() const {
  std::vector<Elf64_Shdr> all;
  for (std::uint64_t i = 0; i < header_.e_shnum; ++i) all.push_back(section(i));
  return all;
}

Elf64_Shdr ElfFile::section(std::uint64_t index) const {
  // For 0xff00 sections or more, ELF sets e_shnum to 0 and keeps the count in the first section
  // header, a form refused here.
  if (header_.e_shnum == 0 && header_.e_shoff != 0) fail("its section headers are counted elsewhere");
  if (index >= header_.e_shnum) {
    fail("section " + std::to_string(index) + " of " + std::to_string(header_.e_shnum) + " asked for");
  }
  if (header_.e_shentsize != sizeof(Elf64_Shdr)) {
    fail("its section headers are " + std::to_string(header_.e_shentsize) + " bytes each");
  }
  check(header_.e_shoff, header_.e_shnum * sizeof(Elf64_Shdr), "its section headers");
  return at<Elf64_Shdr>(header_.e_shoff + index * sizeof(Elf64_Shdr));
}

// The end is sought only inside the table, so a name cannot run on into later bytes. An offset may
// fall inside a longer name: with ".rela.text" stored at 1, offset 6 gives ".text".
std::string_view ElfFile::string_in(std::uint64_t table_index, std::uint64_t offset) const {
  const Elf64_Shdr table = section(table_index);
  if (table.sh_type != SHT_STRTAB) fail("section " + std::to_string(table_index) + " is not a string table");
  check(table.sh_offset, table.sh_size, "a string table");
  const std::string_view strings = std::string_view(bytes_).substr(table.sh_offset, table.sh_size);
  if (offset >= strings.size()) {
    fail("a name at " + std::to_string(offset) + " lies beyond its string table of " +
         std::to_string(strings.size()) + " bytes");
  }
  const size_t end = strings.find('\0', offset);
  if (end == std::string_view::npos) fail("a name at " + std::to_string(offset) + " is not ended in its string table");
  return strings.substr(offset, end - offset);
}

// Absence gives nullopt, but a broken header or name table met on the way throws. The first match
// wins.
std::optional<Elf64_Shdr> ElfFile::find_section(std::string_view name) const {
  if (header_.e_shnum == 0) return std::nullopt;
  for (std::uint64_t i = 0; i < header_.e_shnum; ++i) {
    const Elf64_Shdr candidate = section(i);
    if (string_in(header_.e_shstrndx, candidate.sh_name) == name) return candidate;
  }
  return std::nullopt;
}

Elf64_Shdr ElfFile::section(std::string_view name) const {
  const std::optional<Elf64_Shdr> found = find_section(name);
  if (!found) fail("it has no section " + std::string(name));
  return *found;
}

std::uint64_t ElfFile::section_header_at(std::string_view name) const {
  for (std::uint64_t i = 0; i < header_.e_shnum; ++i) {
    if (string_in(header_.e_shstrndx, section(i).sh_name) == name) return header_.e_shoff + i * sizeof(Elf64_Shdr);
  }
  fail("it has no section " + std::string(name));
}

// Searches SHT_SYMTAB only, so names found just in the dynamic symbol table are not seen.
// Undefined symbols are skipped, as they are references without a place in this file. The result
// is the file offset of the first match's Elf64_Sym, from which find_symbol and symbol read it.
std::optional<std::uint64_t> ElfFile::find_symbol_entry(std::string_view name) const {
  for (std::uint64_t i = 0; i < header_.e_shnum; ++i) {
    const Elf64_Shdr table = section(i);
    if (table.sh_type != SHT_SYMTAB) continue;
    check(table.sh_offset, table.sh_size, "its symbol table");
    for (std::uint64_t at_ = 0; at_ + sizeof(Elf64_Sym) <= table.sh_size; at_ += sizeof(Elf64_Sym)) {
      const auto symbol = at<Elf64_Sym>(table.sh_offset + at_);
      if (symbol.st_shndx == SHN_UNDEF) continue;
      if (string_in(table.sh_link, symbol.st_name) == name) return table.sh_offset + at_;
    }
  }
  return std::nullopt;
}

std::optional<Elf64_Sym> ElfFile::find_symbol(std::string_view name) const {
  const std::optional<std::uint64_t> entry = find_symbol_entry(name);
  if (!entry) return std::nullopt;
  return at<Elf64_Sym>(*entry);
}

std::uint64_t ElfFile::symbol_entry_at(std::string_view name) const {
  const std::optional<std::uint64_t> entry = find_symbol_entry(name);
  if (!entry) fail("it defines no symbol " + std::string(name));
  return *entry;
}

Elf64_Sym ElfFile::symbol(std::string_view name) const { return at<Elf64_Sym>(symbol_entry_at(name)); }

// Turns the symbol's address into a file offset by its distance from the section's start: with
// sh_addr 0x401000, sh_offset 0x1000 and st_value 0x401020 it gives 0x1020.
std::uint64_t ElfFile::symbol_bytes_at(std::string_view name) const {
  const Elf64_Sym symbol = this->symbol(name);
  // Reserved indexes such as SHN_ABS and SHN_COMMON lie at 0xff00 and above and fail here, as they
  // name no section.
  if (symbol.st_shndx >= header_.e_shnum) fail("its symbol " + std::string(name) + " is not in a section");
  const Elf64_Shdr holder = section(symbol.st_shndx);
  if (holder.sh_type == SHT_NOBITS) fail("its symbol " + std::string(name) + " has no bytes in the file");
  check(holder.sh_offset, holder.sh_size, "the section of a symbol");
  // The first test keeps the subtraction in the second from wrapping. A symbol exactly at the
  // section's end fails as well.
  if (symbol.st_value < holder.sh_addr || symbol.st_value - holder.sh_addr >= holder.sh_size) {
    fail("its symbol " + std::string(name) + " lies outside the section that holds it");
  }
  return holder.sh_offset + (symbol.st_value - holder.sh_addr);
}

ElfFile read_elf_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::stringstream all;
  // Inserting an empty file sets failbit on all, but str() is still empty and the constructor then
  // reports a header of 0 bytes.
  all << in.rdbuf();
  return ElfFile(all.str(), path.string());
}

}  // namespace torvel_test
