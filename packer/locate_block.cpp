#include "packer/locate_block.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "packer/elf_view.h"
#include "packer/pack_error.h"
#include "payload/block_format.h"
#include "payload/rooms_record.h"

namespace torvel::pack {

namespace fs = std::filesystem;

MappedFile::MappedFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_open_error("couldn't open " + quote_name(path.native()), errno);
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    throw_system_error("couldn't examine " + quote_name(path.native()), error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw PackError(Failure::bad_input, quote_name(path.native()) + " is not a regular file");
  }
  size_ = static_cast<size_t>(status.st_size);
  if (size_ > 0) {
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      data_ = nullptr;
      throw_system_error("couldn't read " + quote_name(path.native()), error);
    }
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

namespace {

// How a launcher carries bytes (payload/carried_sections.h): the block
// fills its section, padded to 8 bytes; the options record lies at the
// start of a room of fixed size, zeros after it.
struct Carried {
  const char* what;
  const char* section;
  const char* data_symbol;
  const char* size_symbol;
  bool room;
};

constexpr Carried kCarriedBlock = {"a block", TORVEL_BLOCK_SECTION, TORVEL_BLOCK_DATA_SYMBOL, TORVEL_BLOCK_SIZE_SYMBOL,
                                   false};
constexpr Carried kCarriedOptions = {"a packing options record", TORVEL_OPTIONS_SECTION, TORVEL_OPTIONS_DATA_SYMBOL,
                                     TORVEL_OPTIONS_SIZE_SYMBOL, true};

// Where a launcher says carried bytes lie: the file offsets of its two
// symbols, and its section.
struct CarriedPlaces {
  std::optional<std::uint64_t> data;
  std::optional<std::uint64_t> size;
  std::optional<Elf64_Shdr> section;
};

CarriedPlaces carried_places(const ElfView& elf, const Carried& carried) {
  return {elf.symbol_offset(carried.data_symbol), elf.symbol_offset(carried.size_symbol),
          elf.section_named(carried.section)};
}

// The length in a section's last 8 bytes, checked to fit before them.
std::uint64_t section_length(const ElfView& elf, const Carried& carried, const Elf64_Shdr& section) {
  if (section.sh_size < kU64FieldSize) elf.refuse(std::string("has an empty ") + carried.section + " section");
  const std::uint64_t length = elf.read_u64(elf.sum(section.sh_offset, section.sh_size - kU64FieldSize));
  if (length > section.sh_size - kU64FieldSize) {
    elf.refuse(std::string("has a damaged ") + carried.section + " section");
  }
  return length;
}

// Where the block's length word lies: at the size symbol, else in its
// section's last 8 bytes.
std::optional<std::uint64_t> block_length_word(const ElfView& elf) {
  const CarriedPlaces places = carried_places(elf, kCarriedBlock);
  if (places.data && places.size) return places.size;
  if (places.section && places.section->sh_size >= kU64FieldSize) {
    return places.section->sh_offset + places.section->sh_size - kU64FieldSize;
  }
  return std::nullopt;
}

const unsigned char* as_unsigned(Bytes bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

bool starts_as_rooms_record(Bytes bytes) {
  return bytes.size() >= kRoomsMagicSize && std::memcmp(bytes.data(), kRoomsMagic, kRoomsMagicSize) == 0;
}

// The times and rooms records in what follows a block: a rooms record
// alone when it begins so; else the times record the header describes and
// the rest as the rooms record when the rest begins as one; else all of it
// as the times record, for decode_times_record to refuse.
std::pair<Bytes, Bytes> split_records(Bytes behind) {
  if (starts_as_rooms_record(behind)) return {{}, behind};
  const std::uint64_t size = times_record_declared_size(as_unsigned(behind), behind.size());
  if (size != 0 && starts_as_rooms_record(behind.subspan(size))) return {behind.first(size), behind.subspan(size)};
  return {behind, {}};
}

// The length a sound rooms record at the start of `bytes` has; 0 when
// none begins there.
std::uint64_t rooms_record_size(Bytes bytes) {
  const RoomsRecord read = read_rooms_record(as_unsigned(bytes), bytes.size(), false);
  return read.problem == RoomsProblem::kNone ? read.size : 0;
}

// The records in what lies between a launcher's block and its length word,
// when the launcher has no symbols to say their lengths: nothing when that
// is the padding alone, fewer than 8 bytes; the records their headers
// describe when the rest is padding; else all of it, for the decoders to
// refuse.
std::pair<Bytes, Bytes> records_between(Bytes between) {
  if (between.size() < kU64FieldSize) return {};
  const std::uint64_t times = times_record_declared_size(as_unsigned(between), between.size());
  const Bytes after_times = between.subspan(times);
  const std::uint64_t rooms = rooms_record_size(after_times);
  if (after_times.size() - rooms < kU64FieldSize) return {between.first(times), after_times.first(rooms)};
  if (times == 0 && rooms == 0) return {between, {}};
  return {between.first(times), after_times};
}

// What lies between a launcher's block and its length word.
Bytes behind_block(const ElfView& elf, Bytes block) {
  const std::optional<std::uint64_t> word = block_length_word(elf);
  const auto end = static_cast<std::uint64_t>(block.data() + block.size() - elf.file().data());
  if (!word || *word < end) return {};
  return elf.bytes_at(end, *word - end, "the bytes behind its block");
}

// The records' lengths the launcher's code reads, beside the block's.
std::optional<std::pair<std::uint64_t, std::uint64_t>> referenced_record_sizes(const ElfView& elf) {
  const std::optional<std::uint64_t> record = elf.symbol_offset(TORVEL_BLOCK_REFERENCE_SYMBOL);
  if (!record) return std::nullopt;
  return std::pair{elf.read_u64(*record + offsetof(LinkedBlock, times_size)),
                   elf.read_u64(*record + offsetof(LinkedBlock, rooms_size))};
}

// The records as the launcher's code finds them, by the lengths beside the
// block's; in a launcher without symbols, by their own headers.
std::pair<Bytes, Bytes> records_after_block(const ElfView& elf, Bytes block) {
  const Bytes behind = behind_block(elf, block);
  const auto sizes = referenced_record_sizes(elf);
  if (sizes && sizes->first <= behind.size() && sizes->second <= behind.size() - sizes->first) {
    return {behind.first(sizes->first), behind.subspan(sizes->first, sizes->second)};
  }
  return records_between(behind);
}

std::optional<Bytes> find_carried(const ElfView& elf, const Carried& carried) {
  const CarriedPlaces places = carried_places(elf, carried);
  if (places.data && places.size) return elf.bytes_at(*places.data, elf.read_u64(*places.size), carried.what);
  if (places.section) {
    return elf.bytes_at(places.section->sh_offset, section_length(elf, carried, *places.section), carried.what);
  }
  return std::nullopt;
}

// The section holds what torvel-pack put there: the bytes from its start,
// then the times record and padding to 8 bytes (the block) or zeros to the
// room's end (the record), and their length in its last 8 bytes; the data symbol at its
// start and the size symbol at the length.
void check_carried_layout(const ElfView& elf, const Carried& carried) {
  const CarriedPlaces places = carried_places(elf, carried);
  if (places.data.has_value() != places.size.has_value()) {
    elf.refuse(fmt::format("has the symbol {} without {}", places.data ? carried.data_symbol : carried.size_symbol,
                           places.data ? carried.size_symbol : carried.data_symbol));
  }
  if (!places.section) {
    if (places.data) elf.refuse(fmt::format("has the symbols of {} but no {} section", carried.what, carried.section));
    return;
  }
  const Elf64_Shdr& section = *places.section;
  elf.bytes_at(section.sh_offset, section.sh_size, fmt::format("its {} section", carried.section));
  const std::uint64_t length = section_length(elf, carried, section);
  const std::uint64_t room = section.sh_size - kU64FieldSize;
  // length <= room, checked above. Behind the block lie its times record,
  // if any, and padding to 8 bytes: the record is judged when it is read
  // (decode_times_record) and against the launcher's reference to it
  // (check_block_reference); here the section must end on 8 bytes.
  if (!carried.room && room % kU64FieldSize != 0) {
    elf.refuse(fmt::format("has a {} section of {} bytes, which does not fit the length {} in its last 8 bytes",
                           carried.section, section.sh_size, length));
  }
  if (carried.room) {
    const Bytes after = elf.bytes_at(section.sh_offset + length, room - length, "its record's room");
    const auto nonzero = std::find_if(after.begin(), after.end(), [](std::byte b) { return b != std::byte{0}; });
    if (nonzero != after.end()) {
      elf.refuse(fmt::format("has a byte other than zero after its packing options record, at byte {} of its {} section",
                             length + (nonzero - after.begin()), carried.section));
    }
  }
  if (places.data && *places.data != section.sh_offset) {
    elf.refuse(fmt::format("has {} at file offset {}, but its {} section starts at {}", carried.data_symbol,
                           *places.data, carried.section, section.sh_offset));
  }
  const std::uint64_t length_offset = section.sh_offset + room;
  if (places.size && *places.size != length_offset) {
    elf.refuse(fmt::format("has {} at file offset {}, but its {} section holds the length at {}",
                           carried.size_symbol, *places.size, carried.section, length_offset));
  }
}

// The length the launcher's code reads, in the record beside its code,
// must be the block's: the launcher checks its block by it. A stripped
// launcher has no symbol to find the record by.
void check_block_reference(const ElfView& elf) {
  const std::optional<std::uint64_t> record = elf.symbol_offset(TORVEL_BLOCK_REFERENCE_SYMBOL);
  const std::optional<Bytes> block = find_carried(elf, kCarriedBlock);
  if (!record || !block) return;
  const std::uint64_t length = elf.read_u64(*record + offsetof(LinkedBlock, size));
  if (length != block->size()) {
    elf.refuse(fmt::format("has {} naming a block of {} bytes, but its block has {}", TORVEL_BLOCK_REFERENCE_SYMBOL,
                           length, block->size()));
  }
  // The records fill what lies behind the block up to the padding.
  const std::uint64_t times = elf.read_u64(*record + offsetof(LinkedBlock, times_size));
  const std::uint64_t rooms = elf.read_u64(*record + offsetof(LinkedBlock, rooms_size));
  const std::uint64_t behind = behind_block(elf, *block).size();
  if (times > behind || rooms > behind - times || behind - times - rooms >= kU64FieldSize) {
    elf.refuse(fmt::format("has {} naming a times record of {} bytes and a loader rooms record of {}, but {} bytes "
                           "lie between its block and the block's length",
                           TORVEL_BLOCK_REFERENCE_SYMBOL, times, rooms, behind));
  }
}

bool is_elf(Bytes file) {
  static constexpr unsigned char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  return file.size() >= sizeof kElfMagic && std::memcmp(file.data(), kElfMagic, sizeof kElfMagic) == 0;
}

LocatedBlock locate_in_executable(Bytes file, const fs::path& path) {
  const ElfView elf(file, quote_name(path.native()), Failure::bad_input);
  const std::optional<Bytes> block = find_carried(elf, kCarriedBlock);
  if (!block) refuse_unpacked_file(path);
  const auto [times, rooms] = records_after_block(elf, *block);
  return {*block, times, rooms, true, static_cast<std::uint64_t>(block->data() - file.data()),
          find_carried(elf, kCarriedOptions)};
}

// A block file: "QJZ", the frame, the trailer naming the frame's end, then
// the times record when the file goes on. A file whose frame cannot be
// walked is taken whole, for the reader to say what is wrong with it.
LocatedBlock locate_in_block_file(Bytes file) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  if (file.size() > kBlockMagicSize && starts_as_block_file(file)) {
    const size_t frame = ZSTD_findFrameCompressedSize(bytes + kBlockMagicSize, file.size() - kBlockMagicSize);
    if (!ZSTD_isError(frame)) {
      const std::uint64_t end = kBlockMagicSize + frame;
      if (file.size() - end > kBlockTrailerSize && has_sound_trailer(bytes, end + kBlockTrailerSize)) {
        const auto [times, rooms] = split_records(file.subspan(end + kBlockTrailerSize));
        return {file.first(end + kBlockTrailerSize), times, rooms, false, 0, std::nullopt};
      }
    }
  }
  return {file, {}, {}, false, 0, std::nullopt};
}

}  // namespace

bool starts_as_block_file(Bytes file) {
  return has_block_magic(reinterpret_cast<const unsigned char*>(file.data()), file.size());
}

void refuse_unpacked_file(const fs::path& path) {
  throw PackError(Failure::bad_input, quote_name(path.native()) + " is not a packed file (no block found)");
}

void check_carried_layout(Bytes file, const fs::path& path) {
  if (!is_elf(file)) return;
  const ElfView elf(file, quote_name(path.native()), Failure::bad_input);
  check_carried_layout(elf, kCarriedBlock);
  check_carried_layout(elf, kCarriedOptions);
  check_block_reference(elf);
}

LocatedBlock locate_block(Bytes file, const fs::path& path) {
  if (is_elf(file)) return locate_in_executable(file, path);
  if (!starts_as_block_file(file)) refuse_unpacked_file(path);
  return locate_in_block_file(file);
}

}  // namespace torvel::pack
