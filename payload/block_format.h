// The block, as both the packer and the launcher see it:
//   "QJZ" | one zstd frame holding the entry stream | trailer: 8-byte number = 3 + frame length
// Entry record: name NUL, flags, then either link target NUL (ENTRY_SYMLINK)
// or the content's length as an 8-byte number and the content. An empty
// name ends the stream. Every number of the format is 8 bytes,
// little-endian: read_u64_le and write_u64_le are its only coding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/carried_sections.h"

inline constexpr unsigned char kBlockMagic[3] = {'Q', 'J', 'Z'};
inline constexpr size_t kBlockMagicSize = sizeof kBlockMagic;

inline constexpr size_t kU64FieldSize = 8;
inline constexpr size_t kBlockTrailerSize = kU64FieldSize;

// Flag bits of an entry record; the launcher ignores the others.
inline constexpr unsigned char ENTRY_EXECUTABLE = 1;
inline constexpr unsigned char ENTRY_SYMLINK = 2;
inline constexpr unsigned char ENTRY_KNOWN_FLAGS = ENTRY_EXECUTABLE | ENTRY_SYMLINK;

// A name or link target is at most 1023 bytes: a launcher reads each into
// a buffer of kEntryFieldBufferSize bytes, NUL included.
inline constexpr size_t kMaxEntryFieldLength = 1023;
inline constexpr size_t kEntryFieldBufferSize = kMaxEntryFieldLength + 1;

// Launchers leave ZSTD_d_windowLogMax at its default, so no frame may
// declare a window above 2^27 (+1).
inline constexpr int kMaxWindowLog = 27;

constexpr uint64_t read_u64_le(const unsigned char* bytes) {
  uint64_t value = 0;
  for (size_t i = kU64FieldSize; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

constexpr void write_u64_le(uint64_t value, unsigned char* bytes) {
  for (size_t i = 0; i < kU64FieldSize; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Whether a block of `size` bytes begins with the magic.
constexpr bool has_block_magic(const unsigned char* block, uint64_t size) {
  if (size < kBlockMagicSize) return false;
  for (size_t i = 0; i < kBlockMagicSize; ++i) {
    if (block[i] != kBlockMagic[i]) return false;
  }
  return true;
}

// Whether the block's last 8 bytes, its trailer, hold where they begin: the
// frame's end, as the block's length places it. Room for the magic and the
// trailer is part of the rule.
constexpr bool has_sound_trailer(const unsigned char* block, uint64_t size) {
  if (size < kBlockMagicSize + kBlockTrailerSize) return false;
  const uint64_t frame_end = size - kBlockTrailerSize;
  return read_u64_le(block + frame_end) == frame_end;
}

// The block as the launcher's code finds it: its address and length, the
// length of the times record right behind it (0: none), and of the loader
// rooms record right behind that (payload/rooms_record.h; 0: none).
struct LinkedBlock {
  const unsigned char* data;
  uint64_t size;
  uint64_t times_size;
  uint64_t rooms_size;
};

// Defined only in a packed launcher, by the packer's link step.
extern "C" const LinkedBlock torvel_linked_block;

// The modification times record, right behind the block wherever the
// block is carried (its section in a launcher, the file after the trailer
// in a block file):
//   "QJT" | count: 8-byte number | count times, 8-byte numbers
// one time for each entry of the stream, in entry order: nanoseconds since
// the epoch, two's complement (the years 1678 to 2261). Its length is thus
// kTimesHeaderSize + 8 * count, exactly. Without the record every entry
// keeps the time it was unpacked at.
inline constexpr unsigned char kTimesMagic[3] = {'Q', 'J', 'T'};
inline constexpr size_t kTimesMagicSize = sizeof kTimesMagic;
inline constexpr size_t kTimesHeaderSize = kTimesMagicSize + kU64FieldSize;
inline constexpr uint64_t kNanosecondsPerSecond = 1000000000;

// The length the record's header declares, magic and count included, when
// the first `available` bytes begin with a header whose times fit in them;
// 0 when they do not.
constexpr uint64_t times_record_declared_size(const unsigned char* record, uint64_t available) {
  if (available < kTimesHeaderSize) return 0;
  for (size_t i = 0; i < kTimesMagicSize; ++i) {
    if (record[i] != kTimesMagic[i]) return 0;
  }
  const uint64_t count = read_u64_le(record + kTimesMagicSize);
  if (count > (available - kTimesHeaderSize) / kU64FieldSize) return 0;
  return kTimesHeaderSize + count * kU64FieldSize;
}

// The record's time count when record[0, size) is a whole, sound record:
// the magic, then exactly as many times as it says. -1 when it is not.
constexpr int64_t read_times_record_count(const unsigned char* record, uint64_t size) {
  const uint64_t declared = times_record_declared_size(record, size);
  if (declared == 0 || declared != size) return -1;
  return static_cast<int64_t>((size - kTimesHeaderSize) / kU64FieldSize);
}

// Time `index` of a sound record, in nanoseconds since the epoch.
constexpr int64_t read_entry_time_nanoseconds(const unsigned char* record, uint64_t index) {
  return static_cast<int64_t>(read_u64_le(record + kTimesHeaderSize + index * kU64FieldSize));
}

// A recorded time split into seconds and nanoseconds (0 to 999,999,999),
// as struct timespec holds it.
constexpr void split_entry_time(int64_t time, int64_t* seconds, int64_t* nanoseconds) {
  constexpr auto kBillion = static_cast<int64_t>(kNanosecondsPerSecond);
  int64_t whole = time / kBillion;
  int64_t part = time % kBillion;
  if (part < 0) {
    part += kBillion;
    whole -= 1;
  }
  *seconds = whole;
  *nanoseconds = part;
}

// Time `index` of a sound record, split.
constexpr void read_entry_time(const unsigned char* record, uint64_t index, int64_t* seconds, int64_t* nanoseconds) {
  split_entry_time(read_entry_time_nanoseconds(record, index), seconds, nanoseconds);
}

// The packing options record, beside the block in a read-only section of
// its own: what the packer was asked for that the launcher acts on.
//   "QJO" | fields | key 0
// A field is its key (1 byte), the value's length (2 bytes, little-endian)
// and the value. A launcher skips keys it does not know, so later options
// add keys without changing the layout; a launcher without the record
// behaves as with every option at its default. The packer writes the
// signal policy always and every other field it knows when it is given, in
// key order, so the same options give the same bytes; a launcher reads up
// to key 0 and no further.
inline constexpr unsigned char kOptionsMagic[3] = {'Q', 'J', 'O'};
inline constexpr size_t kOptionsMagicSize = sizeof kOptionsMagic;
inline constexpr size_t kOptionKeySize = 1;
inline constexpr size_t kOptionLengthSize = 2;
inline constexpr unsigned char kOptionsEnd = 0;
// The most a record may hold in a launcher (carried_sections.h).
inline constexpr size_t kOptionsCapacity = TORVEL_OPTIONS_CAPACITY;
inline constexpr unsigned char kOptionSignals = 1;  // one byte, a SignalPolicy
// The name of the copy a caching launcher keeps below the cache root:
// "<name>-<digest>", 1 to kMaxCacheNameLength bytes of [A-Za-z0-9._-], not
// beginning with '.'. The packer writes it only for a caching launcher.
inline constexpr unsigned char kOptionCacheName = 2;
// The digest that ends the name: lowercase hexadecimal digits of the
// block's SHA-256.
inline constexpr size_t kCacheDigestDigits = 32;
// Names a caching launcher keeps files of its own under in its copy's top:
// the packer refuses entries there with these names.
inline constexpr char kCopyManifestName[] = ".torvel-onefile-manifest";
inline constexpr char kCopyBootName[] = ".torvel-onefile-boot";
inline constexpr size_t kMaxCacheNameLength = 160;
// The program's fixed command line and environment, chosen at packing time:
// words, each ended by a NUL byte; an empty value holds none. In a word,
// "{DIR}" stands for the directory the application was unpacked into and
// "{SELF}" for the launcher's own path.
inline constexpr unsigned char kOptionArguments = 3;    // placed before the caller's arguments
inline constexpr unsigned char kOptionEnvironment = 4;  // NAME=VALUE, NAME not empty
inline constexpr unsigned char kOptionArgv0 = 5;        // one word; none: the launcher's own path
// The interpreter the main program names (its "#!" line's, or PT_INTERP),
// one word: what the launcher looks for when the kernel cannot start it.
inline constexpr unsigned char kOptionInterpreter = 6;
// The places a run unpacks below, tried in order: directory specs in the
// launcher's spec language ("{TEMP}", "{CACHE_DIR}/torvel-onefile/run",
// "{RUNTIME_DIR}", "/var/tmp", ...), words; none: the built-in list.
inline constexpr unsigned char kOptionUnpackDirs = 7;
// The most places a list holds.
inline constexpr size_t kMaxUnpackPlaces = 16;
// How many days a caching launcher keeps cached copies of any name that
// nobody used: 4 bytes, little-endian; 0 keeps them forever. Without the
// field, kDefaultCacheKeepDays.
inline constexpr unsigned char kOptionCacheKeepDays = 8;
inline constexpr size_t kCacheKeepDaysSize = 4;
inline constexpr uint32_t kDefaultCacheKeepDays = 30;

constexpr bool is_lowercase_hex_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

constexpr bool is_cache_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// "<name>-<digest>" of length bytes at name: at least one byte of name, not
// beginning with '.'. What the record may hold and what a copy's directory
// in the cache root is called; the sweep of other versions and the pruning
// of unused copies rely on the digest's place.
constexpr bool is_cache_copy_name(const unsigned char* name, size_t length) {
  bool sound = length >= kCacheDigestDigits + 2 && length <= kMaxCacheNameLength && name[0] != '.' &&
               name[length - kCacheDigestDigits - 1] == '-';
  for (size_t i = 0; sound && i < length; ++i) sound = is_cache_name_byte(name[i]);
  for (size_t i = length - kCacheDigestDigits; sound && i < length; ++i) sound = is_lowercase_hex_digit(name[i]);
  return sound;
}

// The one coding of a field's value length.
constexpr uint16_t read_u16_le(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

constexpr void write_u16_le(uint16_t value, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

// What the launcher does with the signals sent to it (see launcher/signals.h).
enum class SignalPolicy : unsigned char { kAuto = 0, kForward = 1, kGrace = 2 };

enum class OptionsProblem : unsigned char {
  kNone,
  kMagic,            // the record does not begin with kOptionsMagic
  kFieldPastEnd,     // a field's key, length or value runs past the record
  kNoEnd,            // the record ends before key 0
  kWrongLength,      // a known key with a value of another length
  kUnknownPolicy,    // a signal policy this format does not define
  kBadCacheName,     // not "<name>-<digest>" of the allowed length and bytes
  kBadWords,         // words not each ended by NUL, or not of the field's form
};

// Where a field of words lies in the record; length 0 when it holds none.
struct RecordWords {
  uint64_t offset = 0;
  uint16_t length = 0;
};

// Whether value[0, length) is words each ended by NUL: at most one when
// `one`, each NAME=VALUE with a NAME when `assignments`.
constexpr bool are_sound_words(const unsigned char* value, uint16_t length, bool one, bool assignments) {
  if (length == 0) return true;
  if (value[length - 1] != 0) return false;
  uint16_t words = 0;
  for (uint16_t start = 0; start < length; ++words) {
    uint16_t end = start;
    while (value[end] != 0) ++end;
    if (assignments) {
      uint16_t equals = start;
      while (equals < end && value[equals] != '=') ++equals;
      if (equals == start || equals == end) return false;
    }
    start = static_cast<uint16_t>(end + 1);
  }
  return !one || words == 1;
}

// A record as read: the options it holds (defaults for the keys it lacks),
// or the first problem, where it lies and the key it concerns.
struct OptionsRecord {
  SignalPolicy signals = SignalPolicy::kAuto;
  // Where the cache name lies in the record; length 0 when there is none.
  uint64_t cache_name_offset = 0;
  uint16_t cache_name_length = 0;
  RecordWords arguments;
  RecordWords environment;
  RecordWords argv0;
  RecordWords interpreter;
  RecordWords unpack_dirs;
  uint32_t cache_keep_days = kDefaultCacheKeepDays;
  OptionsProblem problem = OptionsProblem::kNone;
  uint64_t offset = 0;  // of key 0 when sound, of the damaged field when not
  unsigned char key = 0;
};

// The one reader of the record, for the launcher and for list and verify:
// bounds-checked against size, no allocation, stops at key 0.
constexpr OptionsRecord read_options_record(const unsigned char* record, uint64_t size) {
  OptionsRecord read;
  read.problem = OptionsProblem::kMagic;
  if (size < kOptionsMagicSize) return read;
  for (size_t i = 0; i < kOptionsMagicSize; ++i) {
    if (record[i] != kOptionsMagic[i]) return read;
  }
  read.problem = OptionsProblem::kNone;
  uint64_t at = kOptionsMagicSize;
  for (;;) {
    read.offset = at;
    if (at == size) {
      read.problem = OptionsProblem::kNoEnd;
      return read;
    }
    read.key = record[at];
    if (read.key == kOptionsEnd) return read;
    if (size - at - kOptionKeySize < kOptionLengthSize) {
      read.problem = OptionsProblem::kFieldPastEnd;
      return read;
    }
    const uint16_t length = read_u16_le(record + at + kOptionKeySize);
    const uint64_t value = at + kOptionKeySize + kOptionLengthSize;
    if (size - value < length) {
      read.problem = OptionsProblem::kFieldPastEnd;
      return read;
    }
    if (read.key == kOptionSignals) {
      if (length != 1) {
        read.problem = OptionsProblem::kWrongLength;
        return read;
      }
      if (record[value] > static_cast<unsigned char>(SignalPolicy::kGrace)) {
        read.problem = OptionsProblem::kUnknownPolicy;
        return read;
      }
      read.signals = static_cast<SignalPolicy>(record[value]);
    } else if (read.key == kOptionCacheName) {
      if (!is_cache_copy_name(record + value, length)) {
        read.problem = OptionsProblem::kBadCacheName;
        return read;
      }
      read.cache_name_offset = value;
      read.cache_name_length = length;
    } else if (read.key >= kOptionArguments && read.key <= kOptionInterpreter) {
      const bool one = read.key == kOptionArgv0 || read.key == kOptionInterpreter;
      if (!are_sound_words(record + value, length, one, read.key == kOptionEnvironment)) {
        read.problem = OptionsProblem::kBadWords;
        return read;
      }
      RecordWords& words = read.key == kOptionArguments     ? read.arguments
                           : read.key == kOptionEnvironment ? read.environment
                           : read.key == kOptionArgv0       ? read.argv0
                                                            : read.interpreter;
      words = {value, length};
    } else if (read.key == kOptionUnpackDirs) {
      if (length == 0 || !are_sound_words(record + value, length, false, false)) {
        read.problem = OptionsProblem::kBadWords;
        return read;
      }
      read.unpack_dirs = {value, length};
    } else if (read.key == kOptionCacheKeepDays) {
      if (length != kCacheKeepDaysSize) {
        read.problem = OptionsProblem::kWrongLength;
        return read;
      }
      read.cache_keep_days = static_cast<uint32_t>(record[value]) | static_cast<uint32_t>(record[value + 1]) << 8 |
                             static_cast<uint32_t>(record[value + 2]) << 16 |
                             static_cast<uint32_t>(record[value + 3]) << 24;
    }
    at = value + length;
  }
}

// Weak: the tests that link the launcher's code have no record; its
// addresses are then null and every option is at its default. Every
// launcher torvel-pack writes has one.
extern "C" __attribute__((weak)) const unsigned char torvel_pack_options[];
extern "C" __attribute__((weak)) const uint64_t torvel_pack_options_size;
