// `torvel-pack list`: one line per entry, then the totals.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "packer/block_reader.h"
#include "packer/tree_facts.h"

namespace torvel::pack {

struct ListTotals {
  std::uint64_t files = 0;
  std::uint64_t executables = 0;
  std::uint64_t links = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t block_bytes = 0;
};

// Calls `print` with each line as soon as its record is read, so a damaged
// block shows everything up to the damage before the BlockError. With
// `needs`, each record is taken into it as it streams by.
ListTotals list_block(Bytes block, const std::function<void(const std::string&)>& print, TreeFacts* needs = nullptr);

// "file x      1048576  bin/app", "link -            -  lib/libz.so -> libz.so.1"
std::string format_list_line(const Record& record);
std::string format_totals(const ListTotals& totals);

// Whether the file keeps its entries' modification times: "times: kept",
// or "times: none kept (entries get the time they are unpacked at)".
std::string format_times_line(Bytes times);

// A launcher's options after its totals, as lines: "options: signals
// forward", or, without a record, the defaults it runs with, "options:
// signals auto (no options record)"; "command: ..." when it has one; the
// places a run unpacks below, "unpack places: the built-in list" or the
// specs in order; for a caching launcher "keeps unused copies: 30 days" (or
// "forever"). Throws BlockError for a damaged record.
std::string format_options_line(const std::optional<Bytes>& options_record);

// "launcher: aarch64": the processor a packed launcher runs on, as
// --target names it, or the ELF machine when it is none of those.
std::string format_launcher_line(Bytes launcher);

// Names are raw bytes; what a terminal would act on, and '\', is shown as
// \xNN, without quotes.
std::string printable(std::string_view text);

}  // namespace torvel::pack
