/*
 * Copies the prebuilt launcher into memory, patches that copy and streams the block into the
 * output between its two halves. find_layout checks the ELF file once and reduces it to file
 * offsets, which all later patches use. The constructor fills the options room and writes
 * everything before the block; write() then passes the block through, counting it and, for a
 * caching launcher, digesting it. commit() must come last, because the sizes, the moved offsets
 * and the digest are known only then: it writes the tail and then the beginning a second time.
 */
#include "packer/launcher_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "packer/architecture.h"
#include "packer/elf_view.h"
#include "packer/pack_error.h"
#include "packer/pack_options.h"
#include "payload/block_format.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// `unit` must not be 0 but need not be a power of two: round_up(13, 8) is 20 / 8 * 8 = 16, and 16
// stays 16.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The prebuilt file, read with every offset checked: it is this program's
// own data, but a build with another linker may lay it out otherwise, and
// that must end in a message, never in a write outside the image.
ElfView prebuilt_elf(const std::vector<std::byte>& image) {
  const ElfView elf(image, "the launcher carried by torvel-pack", Failure::internal);
  if (std::memcmp(elf.header().e_ident, ELFMAG, SELFMAG) != 0) elf.refuse("is not an ELF file");
  return elf;
}

// The file offset of a loaded address, in a section with bytes.
std::uint64_t file_offset(const ElfView& elf, std::uint64_t address, std::uint64_t size) {
  for (std::uint64_t i = 0; i < elf.header().e_shnum; ++i) {
    const Elf64_Shdr candidate = elf.section(i);
    // The differences are taken only after address >= sh_addr, so none of them wraps. With a
    // section of 32 bytes at 0x1000, 24 bytes at 0x1008 just fit, while at 0x1010 only 16 are
    // left. SHT_NOBITS sections are passed over because they have addresses but no bytes in the
    // file.
    if (candidate.sh_type != SHT_NOBITS && (candidate.sh_flags & SHF_ALLOC) != 0 && address >= candidate.sh_addr &&
        address - candidate.sh_addr <= candidate.sh_size && candidate.sh_size - (address - candidate.sh_addr) >= size) {
      const std::uint64_t offset = elf.sum(candidate.sh_offset, address - candidate.sh_addr);
      elf.bytes_at(offset, size, "the bytes of " TORVEL_BLOCK_REFERENCE_SYMBOL);
      return offset;
    }
  }
  elf.refuse("has no bytes at the address of " TORVEL_BLOCK_REFERENCE_SYMBOL);
}

// What the sections moved behind the block may ask for: a page at most.
constexpr std::uint64_t kLargestAlignment = 1 << 16;

// The block's section as assembled: its length word alone, 0.
constexpr std::uint64_t kEmptyBlockSectionSize = kU64FieldSize;

// The record's room: the data symbol at the section's start, the length
// word at its end, at the size symbol.
struct OptionsRoom {
  std::uint64_t record;
  std::uint64_t capacity;
  std::uint64_t length;
};

OptionsRoom find_options_room(const ElfView& elf) {
  const std::optional<Elf64_Shdr> section = elf.section_named(TORVEL_OPTIONS_SECTION);
  const std::optional<std::uint64_t> record = elf.symbol_offset(TORVEL_OPTIONS_DATA_SYMBOL);
  const std::optional<std::uint64_t> length = elf.symbol_offset(TORVEL_OPTIONS_SIZE_SYMBOL);
  // The optionals are dereferenced below without another test, so this relies on refuse() not
  // returning.
  if (!section || !record || !length) elf.refuse("has no packing options record");
  elf.bytes_at(section->sh_offset, section->sh_size, "its " TORVEL_OPTIONS_SECTION " section");
  // The size is tested first so that the subtraction cannot wrap. For a section of 4104 bytes at
  // offset 0x3000, the record must start at 0x3000 and the length word lie at 0x4000, which leaves
  // a capacity of 4096.
  if (section->sh_size < kU64FieldSize || *record != section->sh_offset ||
      *length != section->sh_offset + section->sh_size - kU64FieldSize) {
    elf.refuse("has a " TORVEL_OPTIONS_SECTION " section other than the one assembled");
  }
  return {*record, section->sh_size - kU64FieldSize, *length};
}

// Establishes what commit() depends on: the block's section is the last thing loaded, so it can
// grow without changing the address of anything else.
LauncherWriter::Layout find_layout(const ElfView& elf) {
  const std::optional<std::uint64_t> block_index = elf.section_index(TORVEL_BLOCK_SECTION);
  if (!block_index) elf.refuse("has no " TORVEL_BLOCK_SECTION " section");
  const Elf64_Shdr block = elf.section(*block_index);
  if (block.sh_type != SHT_PROGBITS || block.sh_size != kEmptyBlockSectionSize || (block.sh_flags & SHF_WRITE) != 0 ||
      elf.read<std::uint64_t>(block.sh_offset) != 0) {
    elf.refuse("has a " TORVEL_BLOCK_SECTION " section other than the one assembled");
  }
  const std::uint64_t tail = elf.sum(block.sh_offset, block.sh_size);
  for (std::uint64_t i = 0; i < elf.header().e_shnum; ++i) {
    const Elf64_Shdr other = elf.section(i);
    if ((other.sh_flags & SHF_ALLOC) == 0 || i == *block_index) continue;
    // A loaded section at a higher address would be overlapped by the grown block, and one with
    // bytes behind it would be moved in the file while its segment still gave the old offset.
    // SHT_NOBITS has no file bytes to move, so only its address counts.
    if (other.sh_addr >= block.sh_addr || (other.sh_type != SHT_NOBITS && other.sh_offset >= tail)) {
      elf.refuse("places another section after " TORVEL_BLOCK_SECTION);
    }
  }
  // The constructor checked the program headers lie inside the file.
  if (elf.header().e_phoff + elf.header().e_phnum * sizeof(Elf64_Phdr) > block.sh_offset) {
    elf.refuse("has its program headers after " TORVEL_BLOCK_SECTION);
  }

  std::optional<std::uint64_t> block_segment;
  for (std::uint64_t i = 0; i < elf.header().e_phnum; ++i) {
    const Elf64_Phdr segment = elf.segment(i);
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_offset == block.sh_offset && segment.p_vaddr == block.sh_addr) {
      // Both sizes must equal the section's, since commit() overwrites both with the section's new
      // size.
      if (segment.p_filesz != block.sh_size || segment.p_memsz != block.sh_size || (segment.p_flags & PF_W) != 0) {
        elf.refuse("does not give " TORVEL_BLOCK_SECTION " a read-only segment of its own");
      }
      block_segment = i;
    } else if (elf.sum(segment.p_vaddr, segment.p_memsz) > block.sh_addr) {
      elf.refuse("loads another segment after " TORVEL_BLOCK_SECTION);
    }
  }
  if (!block_segment) elf.refuse("does not give " TORVEL_BLOCK_SECTION " a segment of its own");

  const std::optional<std::uint64_t> size_symbol = elf.symbol_entry(TORVEL_BLOCK_SIZE_SYMBOL);
  const std::optional<std::uint64_t> reference_symbol = elf.symbol_entry(TORVEL_BLOCK_REFERENCE_SYMBOL);
  if (!size_symbol || !reference_symbol) elf.refuse("has no symbol table with the block's symbols");
  const std::uint64_t reference_address = elf.read<Elf64_Sym>(*reference_symbol).st_value;
  const std::uint64_t reference = file_offset(elf, reference_address, sizeof(LinkedBlock));
  // The address word: a relocation to the block's start in a position-
  // independent launcher, the address itself in any other.
  const std::optional<Elf64_Rela> relocation = elf.relocation_at(reference_address);
  const std::optional<Architecture> architecture = architecture_of_machine(elf.header().e_machine);
  if (!architecture) elf.refuse("is for a processor torvel-pack has no launcher for");
  // With a relocation the addend holds the address, so the word in the file is consulted only when
  // there is none.
  const bool points_at_block =
      relocation ? ELF64_R_TYPE(relocation->r_info) == facts_of(*architecture).relative_relocation &&
                       static_cast<std::uint64_t>(relocation->r_addend) == block.sh_addr
                 : elf.read<std::uint64_t>(reference) == block.sh_addr;
  if (!points_at_block || reference + sizeof(LinkedBlock) > block.sh_offset) {
    elf.refuse("does not refer to the block through " TORVEL_BLOCK_REFERENCE_SYMBOL);
  }
  const OptionsRoom room = find_options_room(elf);
  if (room.length + kU64FieldSize > block.sh_offset) {
    elf.refuse("has its packing options record after " TORVEL_BLOCK_SECTION);
  }
  // The header and symbol entries are kept as file offsets, not copies; commit() reads each one
  // again from the image before changing it.
  return {block.sh_offset, elf.section_header(*block_index), elf.segment_header(*block_segment), *size_symbol,
          reference + offsetof(LinkedBlock, size), reference + offsetof(LinkedBlock, times_size),
          reference + offsetof(LinkedBlock, rooms_size), room.record,
          room.capacity, room.length};
}

// Every patch lands inside the image, whatever the layout said.
void put_bytes(std::vector<std::byte>& image, std::uint64_t offset, const void* bytes, std::uint64_t size) {
  // Comparing `offset` first keeps the subtraction from wrapping, and `offset + size`, which could
  // overflow, is never formed.
  if (offset > image.size() || image.size() - offset < size) {
    throw PackError(Failure::internal,
                    "the launcher carried by torvel-pack has no room at byte " + std::to_string(offset));
  }
  std::memcpy(image.data() + offset, bytes, size);
}

// Copies the value as it lies in memory, so T must be trivially copyable and laid out as the file
// has it.
template <typename T>
void put(std::vector<std::byte>& image, std::uint64_t offset, const T& value) {
  put_bytes(image, offset, &value, sizeof value);
}

}  // namespace

// The members are initialized in the order the class declares them: the copy exists before
// find_layout reads it, and a prebuilt file that is refused throws before `out_` is constructed.
LauncherWriter::LauncherWriter(Bytes prebuilt, const LauncherOptions& options, const fs::path& output)
    : image_(prebuilt.begin(), prebuilt.end()), layout_(find_layout(prebuilt_elf(image_))), out_(output, 0755) {
  const std::vector<std::byte> record = encode_options_record(options);
  if (record.size() > layout_.options_capacity) {
    throw PackError(Failure::usage, "the launcher's options take " + std::to_string(record.size()) +
                    " bytes, more than the packing options record's " + std::to_string(layout_.options_capacity));
  }
  // The whole room is zeroed first, so nothing the prebuilt file held there remains behind a
  // shorter record.
  const std::vector<std::byte> room(layout_.options_capacity);
  put_bytes(image_, layout_.options_record, room.data(), room.size());
  put_bytes(image_, layout_.options_record, record.data(), record.size());
  unsigned char length[kU64FieldSize];
  write_u64_le(record.size(), length);
  put_bytes(image_, layout_.options_length, length, sizeof length);
  // The encoded record is read back to learn where the cache name lies in it. Without a name
  // `digest_` stays empty, and write() and commit() skip the digest.
  const OptionsRecord read = read_options_record(reinterpret_cast<const unsigned char*>(record.data()), record.size());
  if (read.cache_name_length != 0) {
    if (read.problem != OptionsProblem::kNone || read.cache_name_length <= kCacheDigestDigits) {
      throw PackError(Failure::internal,
                      "the cache name " + quote_name(options.cache_name) + " leaves no room for the digest");
    }
    // The digits are the end of the name: if kCacheDigestDigits were 16, a name of 30 bytes at
    // record offset 40 would have them at offset 54. commit() fills them in.
    cache_digest_ = layout_.options_record + read.cache_name_offset + read.cache_name_length - kCacheDigestDigits;
    digest_.emplace();
  }
  // Stops before the section's empty length word, so the block starts exactly there. The sizes in
  // this part are still the old ones until commit() writes it again.
  out_.write({image_.data(), layout_.block_offset});
}

void LauncherWriter::write(Bytes bytes) {
  out_.write(bytes);
  if (digest_) digest_->add(bytes);
  // Counts the block alone; the times and rooms records never enter it, and commit() stores their
  // lengths separately.
  block_size_ += bytes.size();
}

// The section becomes the block, the times record, the loader rooms
// record, padding to 8 bytes and the block's length; the rest of the file
// moves by a multiple of every alignment it holds. The digest covers both
// records: the rooms decide what a cached copy's files hold.
void LauncherWriter::commit(Bytes times, Bytes rooms) {
  out_.write(times);
  out_.write(rooms);
  if (digest_) {
    digest_->add(times);
    digest_->add(rooms);
  }
  // For a block of 1000 bytes, 13 of times and no rooms, `carried` is 1013, `padded` 1016 and
  // `section_size` 1024.
  const std::uint64_t carried = block_size_ + times.size() + rooms.size();
  const ElfView elf = prebuilt_elf(image_);
  const std::uint64_t padded = round_up(carried, kU64FieldSize);
  const std::uint64_t section_size = padded + kU64FieldSize;
  const std::uint64_t tail = layout_.block_offset + kEmptyBlockSectionSize;
  std::uint64_t alignment = kU64FieldSize;
  for (std::uint64_t i = 0; i < elf.header().e_shnum; ++i) {
    const Elf64_Shdr section = elf.section(i);
    if (section.sh_offset < tail) continue;
    if (section.sh_addralign > kLargestAlignment || (section.sh_addralign & (section.sh_addralign - 1)) != 0) {
      elf.refuse("aligns a section to " + std::to_string(section.sh_addralign) + " bytes");
    }
    // The largest of several powers of two is a multiple of the others, so one shift keeps every
    // moved section aligned. An alignment of 0 passes the test above and changes nothing.
    alignment = std::max<std::uint64_t>(alignment, section.sh_addralign);
  }
  // The file grows by `padded`, not `section_size`, because the empty section already had room for
  // the length word. With an alignment of 16, 1016 becomes a shift of 1024.
  const std::uint64_t shift = round_up(padded, alignment);

  // Headers are patched at their old places in the image; the move itself happens only when the
  // tail is written.
  for (std::uint64_t i = 0; i < elf.header().e_shnum; ++i) {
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
  // The length word used to be the section's first bytes and now follows the padding, so its
  // symbol moves by the same distance.
  size_symbol.st_value += padded;
  put(image_, layout_.size_symbol_entry, size_symbol);
  // Only the lengths change in the reference record: the block starts where the empty section did,
  // so its address still holds.
  put(image_, layout_.reference_length, block_size_);
  put(image_, layout_.reference_times, static_cast<std::uint64_t>(times.size()));
  put(image_, layout_.reference_rooms, static_cast<std::uint64_t>(rooms.size()));
  if (digest_) {
    const std::string digest = digest_->finish();
    put_bytes(image_, cache_digest_, digest.data(), digest.size());
  }
  Elf64_Ehdr header = elf.header();
  if (header.e_shoff >= tail) header.e_shoff += shift;
  put(image_, 0, header);

  // Padding, the length, the gap to the moved rest, the rest; then the
  // file's beginning once more, with the new sizes and offsets.
  std::vector<std::byte> between(shift - padded + (padded - carried) + kU64FieldSize);
  unsigned char length[kU64FieldSize];
  write_u64_le(block_size_, length);
  std::memcpy(between.data() + (padded - carried), length, sizeof length);
  out_.write(between);
  out_.write({image_.data() + tail, image_.size() - tail});
  out_.write_at(0, {image_.data(), layout_.block_offset});
  out_.commit();
}

}  // namespace torvel::pack
