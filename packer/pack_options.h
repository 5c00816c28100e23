// The options a launcher carries in its packing options record (layout in
// payload/block_format.h): their names on the command line and in list,
// the record the link step writes, and the record read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packer/byte_sink.h"
#include "payload/block_format.h"

namespace torvel::pack {

struct LauncherOptions {
  SignalPolicy signals = SignalPolicy::kAuto;
  // A caching launcher's copy name, without its digest; empty: no cache.
  // The link step writes the digest's kCacheDigestDigits as zeros, and the
  // block's digest replaces them.
  std::string cache_name = {};
  // Read back only: the whole name, digest included.
  std::string cache_copy = {};
  // The program's fixed words, placed before the caller's arguments, and
  // NAME=VALUE variables set for it; "{DIR}" and "{SELF}" in them are put
  // in when the launcher runs.
  std::vector<std::string> arguments = {};
  std::vector<std::string> environment = {};
  // The program's argv[0]; none: the launcher's own path.
  std::optional<std::string> argv0 = {};
  // The interpreter the main program names, if any.
  std::string interpreter = {};
  // The places a run unpacks below, directory specs tried in order; none:
  // the launcher's built-in list.
  std::vector<std::string> unpack_dirs = {};
  // The days a caching launcher keeps copies nobody used (0: forever);
  // none: the field is left out and the launcher keeps them
  // kDefaultCacheKeepDays. Read back, always the days in force.
  std::optional<std::uint32_t> cache_keep_days = {};
};

// Why a word cannot be a --arg, --argv0 or --env word; empty when it can.
std::string command_word_problem(std::string_view word, bool assignment);

// Why `spec` cannot be an --unpack-dir place; empty when it can. A place
// names an absolute directory in the launcher's spec language
// (lowlevel/spec_keys.h): it begins with "/" or with a key that stands for an
// absolute directory, every "{" is closed by a "}" before the next "{",
// every key is known, and it fits the launcher's path buffers.
std::string unpack_dir_problem(std::string_view spec);

// A --cache-keep-days value: decimal digits alone, 0 to 2^32 - 1; nullopt
// for any other text.
std::optional<std::uint32_t> cache_keep_days_named(std::string_view text);

// The places as list shows them: "the built-in list" when there are none.
std::string format_unpack_dirs(const std::vector<std::string>& unpack_dirs);

// The directories below the application's top that the packed command
// gives the program loader (a "--library-path" word's value) or the program
// (LD_LIBRARY_PATH in --env): each element that begins with {DIR}, relative
// to the top; "." for {DIR} itself.
std::vector<std::string> command_library_path(const LauncherOptions& options);

// The fixed command as list shows it: the words after the program's
// argv[0] (quoted when they need it), then the caller's arguments.
std::string format_command(const LauncherOptions& options);

// Whether `name` may name cached copies: what the record allows, with room
// for the digest. Empty when it may; else why not.
std::string cache_name_problem(std::string_view name);

// Whether a caching launcher keeps a file of its own under this entry name
// in its copy's top: such entries are refused in a caching launcher.
bool is_copy_reserved_name(std::string_view name);

// "auto", "forward", "grace": in the order of their values.
const std::vector<std::string>& signal_policy_names();
const std::string& signal_policy_name(SignalPolicy policy);
// nullopt for any other name.
std::optional<SignalPolicy> signal_policy_named(std::string_view name);

// The signal policy, then every other field given, in key order: the same options give the
// same bytes on every machine.
std::vector<std::byte> encode_options_record(const LauncherOptions& options);

// The record held to what the packer writes: sound, as a launcher reads it,
// and nothing after key 0. Throws BlockError "the packing options record is
// damaged: <what>".
LauncherOptions decode_options_record(Bytes record);

}  // namespace torvel::pack
