/*
 * Turns a block and the records kept with it into the text of a listing. list_block walks the
 * entries in block order, hands each line to the caller's print and returns the totals that
 * format_totals puts into words. The other formatters depend on their arguments alone, so they can
 * be called in any order.
 */
#include "packer/list.h"

#include <fmt/core.h>

#include "packer/architecture.h"
#include "packer/elf_program.h"
#include "packer/escape.h"
#include "packer/pack_options.h"

namespace torvel::pack {

std::string printable(std::string_view text) { return escape_bytes(text); }

// Both forms put 8 characters before a 12-wide, right-aligned column, so a link's dash lines up
// with the file sizes.
std::string format_list_line(const Record& record) {
  if (record.is_link()) {
    return fmt::format("link -  {:>12}  {} -> {}", "-", printable(record.name), printable(record.link_target));
  }
  return fmt::format("file {}  {:>12}  {}", record.is_executable() ? 'x' : '-', record.size, printable(record.name));
}

// Two files of 10 bytes together, one executable, and one link in a 300-byte block give "3
// entries: 2 files (1 executable, 10 bytes of content), 1 link; block 300 bytes".
std::string format_totals(const ListTotals& totals) {
  const auto count = [](std::uint64_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  return fmt::format("{}: {} ({} executable, {} of content), {}; block {}",
                     count(totals.files + totals.links, "entry", "entries"), count(totals.files, "file", "files"),
                     totals.executables, count(totals.content_bytes, "byte", "bytes"),
                     count(totals.links, "link", "links"), count(totals.block_bytes, "byte", "bytes"));
}

std::string format_times_line(Bytes times) {
  return times.empty() ? "times: none kept (entries get the time they are unpacked at)" : "times: kept";
}

std::string format_options_line(const std::optional<Bytes>& options_record) {
  const LauncherOptions options = options_record ? decode_options_record(*options_record) : LauncherOptions{};
  std::string line = fmt::format("options: signals {}{}{}", signal_policy_name(options.signals),
                                 options.cache_copy.empty() ? "" : ", cache " + options.cache_copy,
                                 options_record ? "" : " (no options record)");
  if (!options.arguments.empty() || !options.environment.empty() || options.argv0) {
    line += "\ncommand: " + format_command(options);
  }
  line += "\nunpack places: " + format_unpack_dirs(options.unpack_dirs);
  if (!options.cache_copy.empty()) {
    // An unset value shows the default, while an explicit 0 means forever; the two must stay
    // distinct.
    const std::uint32_t days = options.cache_keep_days.value_or(kDefaultCacheKeepDays);
    line += "\nkeeps unused copies: " +
            (days == 0 ? std::string("forever") : fmt::format("{} day{}", days, days == 1 ? "" : "s"));
  }
  return line;
}

std::string format_launcher_line(Bytes launcher) {
  const ElfIdentity identity = identify_elf(launcher);
  if (!identity.machine) return "launcher: an ELF file of no processor torvel-pack knows";
  if (const auto architecture = architecture_of_machine(*identity.machine)) {
    return "launcher: " + std::string(facts_of(*architecture).name);
  }
  return "launcher: " + elf_machine_name(*identity.machine) + ", which torvel-pack writes no launcher for";
}

// Lines are printed as records are read, so a BlockError from the reader leaves the earlier ones
// already printed and returns no totals. With a null needs, contents are skipped.
ListTotals list_block(Bytes block, const std::function<void(const std::string&)>& print, TreeFacts* needs) {
  BlockReader reader(block);
  ListTotals totals;
  totals.block_bytes = block.size();
  while (auto record = reader.next_record()) {
    if (record->is_link()) {
      ++totals.links;
    } else {
      ++totals.files;
      totals.executables += record->is_executable() ? 1 : 0;
      totals.content_bytes += record->size;
    }
    print(format_list_line(*record));
    if (needs != nullptr) {
      take_record(reader, *record, *needs);
    } else {
      reader.skip_content();
    }
  }
  // Needs every record taken first, so it runs once, after the loop.
  if (needs != nullptr) settle_architecture(*needs);
  return totals;
}

}  // namespace torvel::pack
