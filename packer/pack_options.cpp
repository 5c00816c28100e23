/*
 * Turns a launcher's options into the bytes of its packing options record and back, and holds the
 * checks and the wording for single option values. Encoding writes tagged fields in a fixed order
 * and ends them with a lone key. Decoding first has read_options_record judge the whole record,
 * and only then follows the offsets it reported. The functions ending in _problem share one
 * convention: they return the rest of a sentence about the value, or an empty string when nothing
 * is wrong, so callers put the subject in front.
 */
#include "packer/pack_options.h"

#include <algorithm>

#include "lowlevel/spec_keys.h"
#include "packer/block_reader.h"
#include "packer/escape.h"
#include "packer/pack_error.h"
#include "packer/suggest.h"

namespace torvel::pack {

// A name's index is its policy's numeric value: signal_policy_name indexes with the value and
// signal_policy_named casts the index back. Reordering the list would change what both return.
const std::vector<std::string>& signal_policy_names() {
  static const std::vector<std::string> names = {"auto", "forward", "grace"};
  return names;
}

const std::string& signal_policy_name(SignalPolicy policy) {
  // A value with no name makes at() throw std::out_of_range instead of reading past the list.
  return signal_policy_names().at(static_cast<size_t>(policy));
}

std::optional<SignalPolicy> signal_policy_named(std::string_view name) {
  const auto& names = signal_policy_names();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<SignalPolicy>(found - names.begin());
}

// Each field is a one-byte key, a little-endian 16-bit length and the value, so the signals field
// has the length bytes 01 00 and then one byte holding the policy. The signals field is written
// even for the default policy; the others depend on what was given.
std::vector<std::byte> encode_options_record(const LauncherOptions& options) {
  std::vector<unsigned char> record(kOptionsMagic, kOptionsMagic + kOptionsMagicSize);
  const auto field = [&record](unsigned char key, std::string_view value) {
    // The length is cast to 16 bits below, so a longer value would be recorded with a wrong length
    // and the reader would lose its place.
    if (value.size() > UINT16_MAX) {
      throw PackError(Failure::usage, "the packing options record's field " + std::to_string(key) + " takes " +
                      std::to_string(value.size()) + " bytes, more than the " + std::to_string(UINT16_MAX) +
                      " a field may hold");
    }
    record.push_back(key);
    unsigned char length[kOptionLengthSize];
    write_u16_le(static_cast<uint16_t>(value.size()), length);
    record.insert(record.end(), length, length + kOptionLengthSize);
    record.insert(record.end(), value.begin(), value.end());
  };
  field(kOptionSignals, std::string(1, static_cast<char>(options.signals)));
  if (!options.cache_name.empty()) {
    // The zeros already take the digest's full width, so putting the digest in later changes
    // neither this field's length nor the position of those after it.
    field(kOptionCacheName, options.cache_name + "-" + std::string(kCacheDigestDigits, '0'));
  }
  // Every word is ended by a NUL, the last one too: "a" and "bc" become the five bytes a, NUL, b,
  // c, NUL. An empty word still takes one byte and so is not lost.
  const auto words = [](const std::vector<std::string>& list) {
    std::string value;
    for (const std::string& word : list) value += word + '\0';
    return value;
  };
  // Each only when given: a launcher without them behaves as before them.
  if (!options.arguments.empty()) field(kOptionArguments, words(options.arguments));
  if (!options.environment.empty()) field(kOptionEnvironment, words(options.environment));
  // An argv0 that is given but empty is still written, as a lone NUL. Its length of 1 tells the
  // decoder that it was given.
  if (options.argv0) field(kOptionArgv0, *options.argv0 + '\0');
  if (!options.interpreter.empty()) field(kOptionInterpreter, options.interpreter + '\0');
  if (options.unpack_dirs.size() > kMaxUnpackPlaces) {
    throw PackError(Failure::usage, "--unpack-dir is given " + std::to_string(options.unpack_dirs.size()) +
                    " times: a launcher tries at most " + std::to_string(kMaxUnpackPlaces) + " places");
  }
  if (!options.unpack_dirs.empty()) field(kOptionUnpackDirs, words(options.unpack_dirs));
  // Tests whether a number was given, not whether it is nonzero: 0 means forever and has to be
  // written.
  if (options.cache_keep_days) {
    std::string days;
    // Low byte first by shifting, whatever the byte order of the machine: 300 begins 0x2C, 0x01.
    for (size_t i = 0; i < kCacheKeepDaysSize; ++i) days += static_cast<char>(*options.cache_keep_days >> (8 * i));
    field(kOptionCacheKeepDays, days);
  }
  // The closing key stands alone, without a length or a value.
  record.push_back(kOptionsEnd);
  const auto* bytes = reinterpret_cast<const std::byte*>(record.data());
  return {bytes, bytes + record.size()};
}

namespace {

// Words what the reader found, or returns an empty string for a sound record. The reader's offset
// and key name the field concerned.
std::string problem_text(const OptionsRecord& read, uint64_t size) {
  const std::string field = "the field at byte " + std::to_string(read.offset) + " (key " +
                            std::to_string(read.key) + ")";
  switch (read.problem) {
    case OptionsProblem::kNone:
      // Leaves the switch for the check on trailing bytes below, which the reader's verdict does
      // not cover.
      break;
    case OptionsProblem::kMagic:
      return "it does not begin with \"" +
             std::string(reinterpret_cast<const char*>(kOptionsMagic), kOptionsMagicSize) + "\"";
    case OptionsProblem::kFieldPastEnd:
      return field + " runs past the record's end at byte " + std::to_string(size);
    case OptionsProblem::kNoEnd:
      return "it ends at byte " + std::to_string(size) + " without key 0";
    case OptionsProblem::kWrongLength:
      // One problem value serves fields of two widths, so the key decides which width the message
      // names.
      if (read.key == kOptionCacheKeepDays) {
        return field + " does not hold exactly " + std::to_string(kCacheKeepDaysSize) + " bytes";
      }
      return field + " does not hold exactly one byte";
    case OptionsProblem::kUnknownPolicy:
      return field + " holds an unknown signal policy";
    case OptionsProblem::kBadCacheName:
      return field + " holds no cache name";
    case OptionsProblem::kBadWords:
      return field + " does not hold words of its form";
  }
  // Here the offset is that of key 0. In a 20-byte record with key 0 at byte 17, 20 - 17 - 1
  // leaves 2 bytes too many.
  const uint64_t after = size - read.offset - kOptionKeySize;
  if (after != 0) return std::to_string(after) + " bytes follow key 0";
  return {};
}

}  // namespace

LauncherOptions decode_options_record(Bytes record) {
  const OptionsRecord read =
      read_options_record(reinterpret_cast<const unsigned char*>(record.data()), record.size());
  // Has to come before anything below: the offsets and lengths in `read` are used on the raw bytes
  // without further bounds checks.
  if (std::string problem = problem_text(read, record.size()); !problem.empty()) {
    throw BlockError("the packing options record is damaged: " + problem);
  }
  const auto* bytes = reinterpret_cast<const char*>(record.data());
  // Splits a field at its NULs. Each word is read up to its NUL, so the field must end in one.
  // With "a" and "bc" stored from byte 10, words start at 10 and 12, and the loop stops at 15, the
  // field's end. A field of length 0 gives an empty list.
  const auto words = [bytes](const RecordWords& field) {
    std::vector<std::string> list;
    for (uint64_t start = field.offset; start < field.offset + field.length;) {
      list.emplace_back(bytes + start);
      start += list.back().size() + 1;
    }
    return list;
  };
  // The stored name goes to cache_copy with its digest; cache_name stays empty in options that
  // were read back.
  LauncherOptions options{.signals = read.signals,
                          .cache_copy = std::string(bytes + read.cache_name_offset, read.cache_name_length),
                          .arguments = words(read.arguments),
                          .environment = words(read.environment)};
  // The length test keeps front() off an empty list and leaves argv0 unset when the field is
  // absent.
  if (read.argv0.length != 0) options.argv0 = words(read.argv0).front();
  if (read.interpreter.length != 0) options.interpreter = words(read.interpreter).front();
  options.unpack_dirs = words(read.unpack_dirs);
  if (options.unpack_dirs.size() > kMaxUnpackPlaces) {
    throw BlockError("the packing options record is damaged: the field at byte " +
                     std::to_string(read.unpack_dirs.offset - kOptionLengthSize - kOptionKeySize) + " (key " +
                     std::to_string(kOptionUnpackDirs) + ") holds " + std::to_string(options.unpack_dirs.size()) +
                     " places, more than the " + std::to_string(kMaxUnpackPlaces) + " a launcher tries");
  }
  for (const std::string& spec : options.unpack_dirs) {
    // Each place is held to the same rules as one given on the command line, so a spec that was
    // altered in the file is refused here.
    if (std::string problem = unpack_dir_problem(spec); !problem.empty()) {
      throw BlockError("the packing options record is damaged: the field at byte " +
                       std::to_string(read.unpack_dirs.offset - kOptionLengthSize - kOptionKeySize) + " (key " +
                       std::to_string(kOptionUnpackDirs) + ") holds " + quote_name(spec) + ", which " + problem);
    }
  }
  options.cache_keep_days = read.cache_keep_days;
  return options;
}

std::string command_word_problem(std::string_view word, bool assignment) {
  // Words are ended by a NUL in the record, so one inside a word would split it in two when read
  // back.
  if (word.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (!assignment) return {};
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos) return "is not NAME=VALUE";
  // Only the name must be there: "A=" passes with an empty value, "=x" does not.
  if (equals == 0) return "has an empty NAME";
  return {};
}

// Works on the words as they were given, before {DIR} is filled in. "{DIR}/lib:/usr/lib:{DIR}"
// yields "lib" and ".": the middle element does not begin with {DIR} and is passed over.
// Directories keep their order and may repeat, those from the arguments coming before those from
// the environment.
std::vector<std::string> command_library_path(const LauncherOptions& options) {
  std::vector<std::string> directories;
  const auto add_elements = [&directories](std::string_view list) {
    for (size_t start = 0; start <= list.size();) {
      // Without a further colon the element runs to the end of the list; start then becomes size +
      // 1, which ends the loop.
      const size_t end = std::min(list.find(':', start), list.size());
      const std::string_view element = list.substr(start, end - start);
      if (element == "{DIR}" || element == "{DIR}/") {
        directories.emplace_back(".");
      } else if (element.starts_with("{DIR}/")) {
        directories.emplace_back(element.substr(6));
      }
      start = end + 1;
    }
  };
  // Stopping one word early means that a "--library-path" with nothing after it is ignored.
  // Writing the bound as i + 1 also keeps an empty list from wrapping below zero.
  for (size_t i = 0; i + 1 < options.arguments.size(); ++i) {
    if (options.arguments[i] == "--library-path") add_elements(options.arguments[i + 1]);
  }
  for (const std::string& variable : options.environment) {
    // 16 is the length of "LD_LIBRARY_PATH=", so only the value is split.
    if (variable.starts_with("LD_LIBRARY_PATH=")) add_elements(std::string_view(variable).substr(16));
  }
  return directories;
}

namespace {

// A word as a shell would take it back: quoted when it needs quotes.
std::string shown(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\$`*?[]#~;&|<>()!") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string key_text(std::string_view name) { return "{" + std::string(name) + "}"; }

// The name is put in upper case only for the search, so a key in the wrong case can still find its
// suggestion. The message shows the name as it was typed, with its bytes escaped.
std::string unknown_key_problem(std::string_view name) {
  std::vector<std::string> names;
  for (const SpecKeyName& key : kSpecKeys) names.emplace_back(key.name);
  std::string upper;
  for (char c : name) upper += spec_key_upper(c);
  std::string problem = "has the unknown key " + escape_bytes(key_text(name));
  if (const auto meant = closest_name(upper, names)) problem += "; did you mean " + key_text(*meant) + "?";
  return problem;
}

// The accepted beginnings are taken from the key table, so a key added there as an absolute
// directory appears in the message by itself.
std::string relative_problem() {
  std::vector<std::string> starts = {"\"/\""};
  for (const SpecKeyName& key : kSpecKeys) {
    if (key.absolute_directory) starts.push_back(key_text(key.name));
  }
  std::string problem = "is relative: a place begins with ";
  for (size_t i = 0; i < starts.size(); ++i) {
    // The last item is joined with "or" and those between with commas: three starts read "A, B or
    // C".
    problem += (i == 0 ? "" : i + 1 == starts.size() ? " or " : ", ") + starts[i];
  }
  return problem;
}

}  // namespace

std::string format_command(const LauncherOptions& options) {
  std::string text;
  for (const std::string& variable : options.environment) text += shown(variable) + " ";
  // Without an argv0 of its own the program gets the launcher's path, which is known only at run
  // time; {SELF} stands for it.
  text += options.argv0 ? shown(*options.argv0) : "{SELF}";
  for (const std::string& word : options.arguments) text += " " + shown(word);
  return text + " ARGS...";
}

std::optional<std::uint32_t> cache_keep_days_named(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    days = days * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit sum stays near ten times UINT32_MAX at most and
    // cannot wrap, however long the text. 4294967295 passes and 4294967296 is refused at its last
    // digit; leading zeros do no harm.
    if (days > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(days);
}

std::string format_unpack_dirs(const std::vector<std::string>& unpack_dirs) {
  if (unpack_dirs.empty()) return "the built-in list";
  std::string text;
  for (const std::string& spec : unpack_dirs) text += (text.empty() ? "" : " ") + escape_bytes(shown(spec));
  return text;
}

// The launcher reads a key from a "{" to the next "}", a later "{" starting
// it afresh, and drops one still open at the end; here either is refused,
// since the text it would lose was meant for something.
std::string unpack_dir_problem(std::string_view spec) {
  if (spec.empty()) return "is empty";
  if (spec.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (spec.size() > kMaxSpecLength) {
    return "is longer than the " + std::to_string(kMaxSpecLength) + " bytes a launcher's path holds";
  }
  bool absolute = spec.front() == '/';
  for (size_t open = spec.find('{'); open != std::string_view::npos; open = spec.find('{', open + 1)) {
    // Stops at either brace, so a "{" met before any "}" shows that the first was left open:
    // "{AB{CD}" is refused for byte 0.
    const size_t close = spec.find_first_of("{}", open + 1);
    if (close == std::string_view::npos || spec[close] == '{') {
      return "has a \"{\" at byte " + std::to_string(open) + " that no \"}\" closes";
    }
    const std::string_view name = spec.substr(open + 1, close - open - 1);
    const SpecKeyName* key = find_spec_key(name.data(), name.size());
    if (key == nullptr) return unknown_key_problem(name);
    // Only a key at the very start decides whether the place is absolute; later keys are checked
    // for being known and change nothing here.
    if (open == 0) absolute = key->absolute_directory;
    open = close;
  }
  if (!absolute) return relative_problem();
  return {};
}

bool is_copy_reserved_name(std::string_view name) { return name == kCopyManifestName || name == kCopyBootName; }

std::string cache_name_problem(std::string_view name) {
  // encode_options_record appends a hyphen and the digest's digits, and the whole must still fit
  // in kMaxCacheNameLength.
  constexpr size_t kLongest = kMaxCacheNameLength - 1 - kCacheDigestDigits;
  if (name.empty()) return "is empty";
  if (name.size() > kLongest) return "is longer than " + std::to_string(kLongest) + " bytes";
  // Needs its own test, because a dot is allowed further on in the name.
  if (name.front() == '.') return "begins with '.'";
  for (char c : name) {
    if (!is_cache_name_byte(static_cast<unsigned char>(c))) return "holds bytes other than A-Z a-z 0-9 . _ -";
  }
  return {};
}

}  // namespace torvel::pack
