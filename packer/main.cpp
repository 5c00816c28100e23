// torvel-pack: the command line only; the work is in the library.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <sysexits.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "packer/architecture.h"
#include "packer/block_reader.h"
#include "packer/entry_times.h"
#include "packer/escape.h"
#include "packer/extract_tree.h"
#include "packer/launcher_target.h"
#include "packer/level_hint.h"
#include "packer/link.h"
#include "packer/list.h"
#include "packer/loader_rooms.h"
#include "packer/locate_block.h"
#include "packer/machine_needs.h"
#include "packer/pack.h"
#include "packer/pack_error.h"
#include "packer/pack_options.h"
#include "packer/progress.h"
#include "packer/root_path.h"
#include "packer/self_contained.h"
#include "packer/source_tree.h"
#include "packer/suggest.h"
#include "packer/temp_registry.h"
#include "packer/tree_facts.h"
#include "packer/verify.h"

namespace fs = std::filesystem;
using namespace torvel::pack;

namespace {

// A caching launcher's copy name: --name, else the output file's name;
// and how long unused copies are kept, when given.
struct CacheArguments {
  // Without it apply_cache_arguments leaves cache_name untouched, and run_pack takes an empty
  // cache_name to mean that the launcher does not cache. A --name or --cache-keep-days given alone
  // is refused there, not ignored.
  bool cache = false;
  std::string name;
  // Optional because 0 is a real value, "forever": unset means the option was not given.
  // apply_cache_arguments tests for presence, not for the number, so --cache-keep-days 0 without
  // --cache is refused like 30 would be.
  std::optional<std::uint32_t> keep_days;
};

// What build and block take, each from an object of its own. add_pack_options binds options and
// callbacks to these fields by reference, so an object must stay where it is until parsing is
// over. block registers no launcher, target or cache options, so those fields keep their defaults
// there.
struct PackArguments {
  fs::path directory;
  ScanOptions scan;
  BlockOptions block;
  LauncherOptions launcher;  // build only: a block file has no record
  std::optional<Architecture> target;  // build only: --target
  CacheArguments cache;
  fs::path output;
  bool quiet = false;
  bool strict = false;
  bool self_contained = false;
  std::vector<std::string> carry;
  fs::path sysroot;  // empty: this machine's root
};

// The block's contents are fixed by now, so only what goes into the launcher can be chosen: there
// are no scan or compression options here. It shares add_launcher_options and add_target_option
// with build, which keeps the two commands' options the same.
struct LinkArguments {
  fs::path block;
  LauncherOptions launcher;
  std::optional<Architecture> target;
  CacheArguments cache;
  fs::path output;
};

// Shared by list and verify, for which quiet differs: list still prints its entries, while verify
// prints nothing when the file is sound.
struct ReadArguments {
  fs::path file;
  bool quiet = false;
};

struct ExtractArguments {
  fs::path file;
  fs::path directory;
  bool quiet = false;
};

struct NeedsArguments {
  fs::path path;  // a directory, or a packed launcher or block file
  std::string main;
  bool quiet = false;
  fs::path sysroot;  // empty: this machine's root
};

// Used as it stands for needs, and after "with --self-contained: " for build and block, so the
// text has to read on from a colon: it starts in lower case and without a verb of command.
constexpr char kSysrootHelp[] =
    "the root of the machine the application is for, such as a directory of another processor's libraries "
    "(/usr/aarch64-linux-gnu): its libraries and loader are looked for below it";

// --sysroot's directory, absolute; empty when not given.
fs::path checked_sysroot(const fs::path& sysroot) {
  if (sysroot.empty()) return {};
  std::error_code error;
  // The overload with an error code does not throw: a path that is missing, is a plain file or
  // cannot be examined gives false each time, and all three get the same message and the no_input
  // status.
  if (!fs::is_directory(sysroot, error)) {
    throw PackError(Failure::no_input, "--sysroot " + quote_name(sysroot.native()) + " is not a directory");
  }
  // Made absolute from the working directory, then cleaned of "." and ".." by text alone, without
  // resolving symbolic links: from /work/app, "../root" becomes "/work/root".
  return fs::absolute(sysroot).lexically_normal();
}

// Registers what build and block have in common. The lambdas below hold references into args and
// run only during app.parse, so args must outlive this call; main keeps it in a local declared
// before parsing.
void add_pack_options(CLI::App& command, PackArguments& args, const std::string& output_help) {
  command.add_option("DIR", args.directory, "the application directory")->required()->type_name("DIR");
  command.add_option("--main", args.scan.main, "the program to run, relative to DIR")->required()->type_name("PATH");
  command.add_option("-o,--output", args.output, output_help)->required()->type_name("OUT");
  CLI::Option* level = command.add_option("--level", args.block.level, "zstd compression level, 1 to 22")
                            ->default_val(kDefaultLevel)
                            ->type_name("N");
  // Writes the same field as --level, so the two exclude each other: with both accepted, one would
  // silently override the other.
  command
      .add_flag_callback("--best", [&args] { args.block.level = kBestLevel; },
                         "the smallest file for the time it takes (--level " + std::to_string(kBestLevel) +
                             "): for releases")
      ->excludes(level);
  command.add_option("--window-log", args.block.window_log, "zstd window log, at most 27")
      ->default_val(kDefaultWindowLog)
      ->type_name("N");
  command.add_option("--threads", args.block.threads, "compression threads (the output does not depend on it)")
      ->default_val(default_thread_count())
      ->type_name("N");
  command.add_option("--exclude", args.scan.excludes, "leave out paths matching GLOB (repeatable)")
      ->type_name("GLOB")
      ->take_last();
  // default_value only decides which of the two help texts says "(the default)"; the value itself
  // changes only when a flag is given. The constants passed below must therefore agree with what
  // BlockOptions starts with. The help text has to begin with a verb, since "do not " is put
  // before it for the --no- form.
  const auto on_off = [&](const std::string& name, bool& value, bool default_value, const std::string& help) {
    // value is a reference parameter, so capturing it by reference binds the caller's field, not
    // something that ends with this call: the callback can still write to it when the command line
    // is parsed.
    command.add_flag_callback("--" + name, [&value] { value = true; },
                              help + (default_value ? " (the default)" : ""));
    command.add_flag_callback("--no-" + name, [&value] { value = false; },
                              "do not " + help + (default_value ? "" : " (the default)"));
  };
  on_off("content-size", args.block.content_size, kDefaultContentSize, "declare the stream's length in the frame");
  on_off("checksum", args.block.checksum, kDefaultChecksum, "end the frame with a checksum of its content");
  command.add_flag_callback("--no-times", [&args] { args.block.times.keep = false; },
                            "store no modification times: unpacked files get the time of unpacking");
  command.add_flag("-q,--quiet", args.quiet, "print nothing but errors");
  command.add_flag("--strict", args.strict, "refuse what would only be warned about");
  command.add_flag("--self-contained", args.self_contained,
                   "carry the libraries and the program loader the tree takes from this machine, so that it runs "
                   "on any Linux of this processor");
  // The list option is held to one value each time it is given. Left to itself, a vector option
  // takes the words after it too, and "--carry libfoo.so dist/" would swallow DIR. TakeAll then
  // joins the repeated uses in the order given.
  command.add_option("--carry", args.carry,
                     "with --self-contained: a library the application loads by name at run time, with what it "
                     "needs (repeatable; a path, or a name looked for as the main program would)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("PATH");
  command.add_option("--sysroot", args.sysroot, std::string("with --self-contained: ") + kSysrootHelp)
      ->type_name("DIR");
}

// The name into the options, checked, once the output is known.
void apply_cache_arguments(const CacheArguments& cache, const fs::path& output, LauncherOptions& options) {
  // Returning here leaves options as they were. An empty name counts as not given, so only a
  // --name with text in it is refused.
  if (!cache.cache) {
    if (!cache.name.empty()) throw PackError(Failure::usage, "--name is only for --cache");
    if (cache.keep_days) throw PackError(Failure::usage, "--cache-keep-days is only for --cache");
    return;
  }
  options.cache_keep_days = cache.keep_days;
  // Only the last component of the output counts: "-o dist/myapp" gives "myapp". That default goes
  // through the same check as a typed name, and the message says which of the two was at fault,
  // offering --name only when it was not used.
  const std::string name = cache.name.empty() ? output.filename().native() : cache.name;
  if (const std::string problem = cache_name_problem(name); !problem.empty()) {
    throw PackError(Failure::usage, (cache.name.empty() ? "the output's name " : "--name ") + quote_name(name) +
                    " cannot name cached copies: it " + problem +
                    (cache.name.empty() ? "; choose one with --name" : ""));
  }
  options.cache_name = name;
}

// What a launcher carries in its packing options record: for build and link.
void add_launcher_options(CLI::App& command, LauncherOptions& options, CacheArguments& cache) {
  command.add_flag("--cache", cache.cache,
                   "unpack once per user into the cache directory and run later starts from that copy");
  command.add_option("--name", cache.name, "the cached copies' name (default: the output's file name)")
      ->type_name("NAME");
  command
      .add_option_function<std::string>(
          "--cache-keep-days", [&cache](const std::string& days) { cache.keep_days = cache_keep_days_named(days); },
          "with --cache: how many days cached copies nobody uses are kept (0: forever; default: " +
              std::to_string(kDefaultCacheKeepDays) + ")")
      ->check(CLI::Validator(
          [](const std::string& days) {
            // A CLI11 validator answers with an empty string for a good value and with the error
            // text otherwise. It parses with the same function as the callback above, so a value
            // that passes here cannot leave keep_days unset there.
            return cache_keep_days_named(days) ? std::string()
                                               : quote_name(days) + " is not a whole number of days from 0 to " +
                                                     std::to_string(UINT32_MAX);
          },
          "", ""))
      ->type_name("N");
  // CLI11 runs the check before the callback, so the optional dereferenced in the callback holds a
  // value as long as signal_policy_named knows each name that signal_policy_names lists. The two
  // must be kept in step.
  command
      .add_option_function<std::string>(
          "--signals", [&options](const std::string& name) { options.signals = *signal_policy_named(name); },
          "what the launcher does with the stop signals it receives (see docs/launcher.md, Signals)")
      ->check(CLI::IsMember(signal_policy_names()))
      ->default_str(signal_policy_name(LauncherOptions{}.signals))
      ->type_name("POLICY");
  // Makes the check for the words of --arg, --env and --argv0. Only --env passes true, for words
  // of the form NAME=VALUE. The flag is captured by value, since the validator is used long after
  // this lambda has returned.
  const auto word_check = [](bool assignment) {
    return CLI::Validator(
        [assignment](const std::string& word) {
          const std::string problem = command_word_problem(word, assignment);
          return problem.empty() ? std::string() : quote_name(word) + " " + problem;
        },
        "", "");
  };
  // One word for each use, gathered in order, as for --carry: "--arg one dist/" leaves dist/ to be
  // DIR.
  command.add_option("--arg", options.arguments,
                     "a word placed before the caller's arguments (repeatable; {DIR}: the unpacked "
                     "application's directory, {SELF}: the launcher's path)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(word_check(false))
      ->type_name("WORD");
  command.add_option("--env", options.environment, "a variable set for the program (repeatable; {DIR}, {SELF} as for --arg)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(word_check(true))
      ->type_name("NAME=VALUE");
  // A callback rather than a bound field, so options.argv0 is written only when the option is
  // given and otherwise keeps the state that stands for the default.
  command.add_option_function<std::string>("--argv0", [&options](const std::string& word) { options.argv0 = word; },
                                           "the program's argv[0] (default: the launcher's own path; {DIR}, "
                                           "{SELF} as for --arg)")
      ->check(word_check(false))
      ->type_name("WORD");
  command.add_option("--unpack-dir", options.unpack_dirs,
                     "a place a run unpacks below, tried in order (repeatable; default: the launcher's built-in "
                     "list; {TEMP}, {HOME}, {CACHE_DIR}, {RUNTIME_DIR}, ... as the launcher expands them)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(
          [](const std::string& spec) {
            const std::string problem = unpack_dir_problem(spec);
            return problem.empty() ? std::string() : quote_name(spec) + " " + problem;
          },
          "", ""))
      ->type_name("SPEC");
}

// Which launcher build and link write, when the main program does not say.
void add_target_option(CLI::App& command, std::optional<Architecture>& target) {
  // target stays unset unless the option is given, which lets choose_launcher tell "not said" from
  // "this machine's processor named on purpose". The default appears in the help text only and is
  // never stored.
  command
      .add_option_function<std::string>(
          "--target", [&target](const std::string& name) { target = architecture_named(name); },
          "the processor of the launcher for a \"#!\" main program (default: this machine's, " +
              std::string(facts_of(packing_architecture()).name) + "); an ELF main program must be for it")
      ->check(CLI::IsMember(architecture_names()))
      ->type_name("ARCH");
}

// Under --strict the first warning becomes the error and the others are not shown. That test comes
// before quiet, so --quiet --strict still refuses; quiet alone drops the warnings without a word.
void warn(const PackArguments& args, const std::vector<std::string>& warnings) {
  if (args.strict && !warnings.empty()) {
    throw PackError(Failure::bad_input, warnings.front() + " (refused under --strict)");
  }
  if (!args.quiet) {
    for (const std::string& warning : warnings) fmt::print(stderr, "torvel-pack: warning: {}\n", warning);
  }
}

// With --carry, paths are taken from the working directory; names as they
// are. --sysroot is the root the libraries are taken below.
MachineLibraryOptions machine_library_options(const PackArguments& args) {
  MachineLibraryOptions options;
  // The root is set only when one was given; otherwise MachineLibraryOptions keeps its own
  // default.
  if (const fs::path sysroot = checked_sysroot(args.sysroot); !sysroot.empty()) options.root = sysroot;
  for (const std::string& carry : args.carry) {
    // A slash is what makes it a path. From /work, "libs/libfoo.so" becomes
    // "/work/libs/libfoo.so", while "libfoo.so" stays a bare name to be searched for. A library in
    // the working directory itself therefore has to be written "./libfoo.so".
    options.carry.push_back(carry.find('/') == std::string::npos ? carry : fs::absolute(carry).native());
  }
  return options;
}

// Gives the tree to pack and, with --self-contained, also sets block.loader, so the caller must
// pass the same BlockOptions on to the writer afterwards. The option conflicts are refused first,
// before the directory is walked.
SourceTree scan(const PackArguments& args, BlockOptions& block) {
  if (!args.carry.empty() && !args.self_contained) throw PackError(Failure::usage, "--carry is only for --self-contained");
  if (!args.sysroot.empty() && !args.self_contained) {
    throw PackError(Failure::usage, "--sysroot is only for --self-contained");
  }
  ScanOptions options = args.scan;
  // The scan has to know the output, which may lie inside DIR: that is how the output, or a file
  // being written to it, is kept out of the pack and listed in left_out.
  options.output = args.output;
  SourceTree tree = scan_source_tree(args.directory, options);
  // The scan's own warnings come before the carrying step, so under --strict they end the run
  // before the machine's libraries are looked for. The carrying step's warnings get the same
  // treatment below.
  warn(args, tree.warnings);
  if (args.self_contained) {
    const SelfContainedOutcome outcome = make_self_contained(tree, machine_library_options(args));
    block.loader = outcome.loader;
    warn(args, outcome.warnings);
    if (!args.quiet) {
      fmt::print(stderr, "torvel-pack: carrying {} files from {} in {}, {} ELF objects rewritten\n",
                 outcome.carried_files, args.sysroot.empty() ? "this machine" : quote_name(args.sysroot.native()),
                 kCarriedDirectory, outcome.rewritten);
    }
  }
  return tree;
}

// Goes to stderr, like everything else run_pack prints, so the standard output stays empty for
// build and block.
void print_summary(const PackArguments& args, size_t entries, const std::vector<std::string>& left_out,
                   const BlockSummary& summary,
                   std::chrono::steady_clock::duration elapsed) {
  if (args.quiet) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The block's size as a share of the stream's: 50 bytes from 200 give 25.0%. The 100.0 comes
  // first so that the arithmetic is in floating point, where whole numbers would cut the share
  // down. An empty stream gives 0 instead of a division by zero.
  const double ratio = summary.stream_size == 0 ? 0 : 100.0 * summary.block_size / summary.stream_size;
  fmt::print(stderr, "{}: {} entries, {} -> {} block ({:.1f}%), {:.1f} s\n", args.output.native(), entries,
             human_size(summary.stream_size), human_size(summary.block_size), ratio, seconds);
  for (const std::string& name : left_out) {
    fmt::print(stderr, "  left out {}: the output itself, or a file being written to it\n", quote_name(name));
  }
}

// Packs DIR into a launcher or a block file.
int run_pack(const PackArguments& args, bool launcher) {
  const auto start = std::chrono::steady_clock::now();
  // The one check of the options, before anything is scanned or written.
  check_block_options(args.block);
  // Copies, because args is const and the steps below fill in more: scan sets block.loader, and
  // options gains the cache name and the interpreter. From here on block and options are what
  // counts, not args.block and args.launcher.
  BlockOptions block = args.block;
  block.times.newest = source_date_epoch();
  LauncherOptions options = args.launcher;
  apply_cache_arguments(args.cache, args.output, options);
  PackArguments scanned = args;
  // The library path the packed command will name is worked out from the launcher options before
  // the scan, so that the tree is searched as the loader will search it at run time.
  // packed_search_options does the same for a file already packed.
  scanned.scan.library_path = command_library_path(options);
  const SourceTree tree = scan(scanned, block);
  options.interpreter = tree.main_interpreter;
  // Before any time is spent compressing.
  const Architecture architecture =
      launcher ? choose_launcher(args.target, tree.main_architecture, quote_name(args.scan.main.native()))
               : packing_architecture();
  // Non-empty only with --cache. Other launchers keep no file of their own in the unpacked tree,
  // so the name is left alone for them, and for the block command, which has no --cache.
  if (!options.cache_name.empty()) {
    for (const SourceEntry& entry : tree.entries) {
      if (is_copy_reserved_name(entry.name)) {
        throw PackError(Failure::bad_input, quote_name(entry.source.native()) +
                        ": a caching launcher keeps a file of its own under this name in its copy; rename it");
      }
    }
  }
  ProgressDisplay display(!args.quiet && stderr_is_terminal());
  std::optional<std::chrono::steady_clock::time_point> compressing_since;
  // Starting as already hinted is how --quiet suppresses the hint. Otherwise it is set once a hint
  // has been shown, so there is at most one in a run.
  bool hinted = args.quiet;
  const ProgressCallback progress = [&](const CompressionProgress& done) {
    const auto now = std::chrono::steady_clock::now();
    // The clock for the hint starts at the first report of progress, not at start, so time spent
    // scanning does not make the compression look slow. The first call therefore measures zero
    // seconds.
    if (!compressing_since) compressing_since = now;
    if (!hinted) {
      const double seconds = std::chrono::duration<double>(now - *compressing_since).count();
      if (auto hint = level_hint(args.block.level, done.bytes_in, done.stream_size, seconds)) {
        display.note("torvel-pack: " + *hint);
        hinted = true;
      }
    }
    display.update(done.bytes_in, done.stream_size);
  };
  const BlockSummary summary =
      launcher ? write_launcher(tree.entries, block, args.output, options, architecture, progress)
               : write_block_file(tree.entries, block, args.output, progress);
  // Ends the progress display before the summary, which goes to the same stream.
  display.finish();
  print_summary(args, tree.entries.size(), tree.left_out, summary, std::chrono::steady_clock::now() - start);
  if (!args.quiet) fmt::print(stderr, "{}\n", format_needs_summary(tree.needs));
  return 0;
}

int run_link(const LinkArguments& args) {
  LauncherOptions launcher = args.launcher;
  apply_cache_arguments(args.cache, args.output, launcher);
  // args.target is passed on as it is, possibly unset: unlike run_pack, this function has no
  // scanned tree from which to choose a processor.
  link_block_file(args.block, args.output, launcher, args.target);
  return 0;
}

// A packed file's tree is searched as its packed command has the loader
// search it: with the library path the command names.
SearchOptions packed_search_options(const LocatedBlock& located) {
  // A plain block file has no options record, hence no command that could name a library path: the
  // default search applies.
  if (!located.options_record) return {};
  return {.library_path = command_library_path(decode_options_record(*located.options_record))};
}

int run_list(const ReadArguments& args) {
  const MappedFile file(args.file);
  const LocatedBlock located = locate_block(file.bytes(), args.file);
  try {
    // Filled while list_block goes through the entries and read by find_machine_needs afterwards,
    // so the listing must come first. With --quiet no pointer is passed and the facts are not
    // gathered, since the line made from them is not printed.
    TreeFacts facts;
    facts.loader = carried_loader_entry(located.rooms);
    const ListTotals totals = list_block(
        located.block, [](const std::string& line) { fmt::print("{}\n", line); }, args.quiet ? nullptr : &facts);
    if (!args.quiet) {
      // The stored times are checked against the number of files and links, which is known only
      // once the whole block has been listed.
      verify_times(located.times, totals.files + totals.links);
      fmt::print("{}\n{}\n{}\n", format_totals(totals), format_times_line(located.times),
                 format_needs_summary(find_machine_needs(facts, packed_search_options(located))));
    }
    if (!args.quiet && !located.rooms.empty()) fmt::print("{}\n", format_rooms_line(located.rooms));
    if (!args.quiet && located.in_executable) {
      fmt::print("{}\n{}\n", format_launcher_line(file.bytes()), format_options_line(located.options_record));
    }
  } catch (const BlockError& error) {
    // Entries may already have been printed when a damaged part is reached. Flushing puts them out
    // before the error message, which goes to stderr, so that the two appear in order.
    std::fflush(stdout);
    // Thrown again with the file's name in front, which a BlockError does not get here otherwise;
    // the kind of failure is kept, and with it the exit status.
    throw PackError(error.failure(), quote_name(args.file.native()) + ": " + error.what());
  }
  return 0;
}

// Checks in layers: the file's layout, then the block, then the times against the block's entry
// count, then the options record. The first that fails throws, so the OK line is reached only when
// all have passed.
int run_verify(const ReadArguments& args) {
  const MappedFile file(args.file);
  const LocatedBlock located = locate_block(file.bytes(), args.file);
  check_carried_layout(file.bytes(), args.file);
  try {
    const VerifySummary summary = verify_block(located.block, located.rooms);
    verify_times(located.times, summary.entries);
    check_options_record(located);
    if (!args.quiet) {
      fmt::print("{}: OK, {} entries, {} bytes of entries in a block of {} bytes\n", args.file.native(),
                 summary.entries, summary.stream_bytes, summary.block_bytes);
      if (located.in_executable) fmt::print("{}\n", format_launcher_line(file.bytes()));
      // A missing checksum is no failure: the status stays 0 and the note goes to stderr, apart
      // from the OK line on the standard output.
      if (!summary.checksum) fmt::print(stderr, "{}\n", no_checksum_warning(args.file));
    }
  } catch (const BlockError& error) {
    throw PackError(error.failure(), quote_name(args.file.native()) + ": " + error.what());
  }
  return 0;
}

int run_extract(const ExtractArguments& args) {
  ProgressDisplay display(!args.quiet && stderr_is_terminal(), stderr, "extracting");
  // The display is captured by reference and only has to live through this call, which reports
  // progress as bytes done of the total.
  const ExtractSummary summary = extract_packed_file(
      args.file, args.directory, [&display](std::uint64_t done, std::uint64_t total) { display.update(done, total); });
  display.finish();
  if (!args.quiet) {
    fmt::print("{}: {}\n", args.directory.native(), format_totals(summary.totals));
    if (!summary.checksum) fmt::print(stderr, "{}\n", no_checksum_warning(args.file));
  }
  return 0;
}

// The machine's paths looked for below `sysroot`, as that machine would
// find them.
std::function<bool(const std::string&)> exists_below(const fs::path& sysroot) {
  // The root is captured by value, so the function can be stored in SearchOptions without
  // depending on the argument's lifetime. Whatever the walk ends at counts as existing, of
  // whatever kind, except missing.
  return [sysroot](const std::string& path) { return walk_below_root(sysroot, path).end != RootPathEnd::missing; };
}

// What DIR, or the tree a packed file carries, needs from the machine.
int run_needs(const NeedsArguments& args) {
  // A path that cannot be examined is taken as a file, whose opening then
  // says why.
  std::error_code unexamined;
  const bool directory = fs::is_directory(args.path, unexamined);
  if (!directory && !args.main.empty()) {
    throw PackError(Failure::usage, "--main is for a directory: a packed file's main program is its first entry");
  }
  TreeFacts tree;
  SearchOptions options;
  // Checked before the tree is read, so a mistyped --sysroot fails at once and not after a long
  // search.
  const fs::path sysroot = checked_sysroot(args.sysroot);
  if (directory) {
    tree = gather_directory(args.path, args.main);
    options.tree_root = args.path;
  } else {
    // The mapping and located end with this branch, while tree and options are used after it.
    // Neither may keep a pointer or view into the file's bytes.
    const MappedFile file(args.path);
    const LocatedBlock located = locate_block(file.bytes(), args.path);
    tree = gather_packed_file(located, args.path);
    options = packed_search_options(located);
  }
  // Where the directory will lie on that machine is not known: an element
  // climbing out of it is not looked into there.
  if (!sysroot.empty()) {
    options.exists_here = exists_below(sysroot);
    // Undoes the tree_root set above for a directory; a packed file had none set here. The order
    // matters: this has to come after options is filled, since the packed branch assigns the whole
    // object.
    options.tree_root.reset();
  }
  const MachineNeeds needs = find_machine_needs(tree, options);
  // What build would warn about, said the same way; the report is the
  // same with or without it.
  if (!args.quiet) {
    for (const std::string& warning : needs.warnings) fmt::print(stderr, "torvel-pack: warning: {}\n", warning);
  }
  // With --quiet the list is the summary line alone, so one loop serves both cases. The summary is
  // also the last line of the full report.
  const std::vector<std::string> lines = args.quiet ? std::vector{format_needs_summary(needs)} : format_needs_report(needs);
  for (const std::string& line : lines) fmt::print("{}\n", line);
  return 0;
}

// Every name an option of `command` answers to, dashes included.
std::vector<std::string> option_names(const CLI::App& command) {
  // CLI11 stores names without their dashes, so they are put back here. The result can then be
  // compared directly with words as typed, which still have theirs.
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  // With a filter CLI11 goes through all subcommands defined; without one it returns only those
  // the command line chose. unknown_word needs the second form for its list of chosen commands, so
  // the two are not interchangeable.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(command->get_name());
  }
  return names;
}

std::string quoted_word(std::string_view text) { return "'" + escape_bytes(text, "'") + "'"; }

std::string unknown_word_message(const std::string& what, const std::string& word,
                                 const std::vector<std::string>& names) {
  std::string message = "unknown " + what + " " + quoted_word(word);
  // Without a name close enough the message ends after the word: "unknown option '--zzz'", with no
  // suggestion.
  if (const auto meant = closest_name(word, names)) message += "; did you mean " + quoted_word(*meant) + "?";
  return message;
}

// An option of other subcommands given to one that lacks it ("block
// --signals") is no typing error: the message says which take it.
std::string unknown_option_message(const CLI::App& app, const CLI::App& command, const std::string& word) {
  const std::vector<std::string> own = option_names(command);
  std::string message = unknown_word_message("option", word, own);
  // A likely typing error in one of the command's own options goes first; other subcommands are
  // searched only when nothing here comes close.
  if (closest_name(word, own)) return message;
  std::vector<std::string> takers;
  for (const CLI::App* other : app.get_subcommands([](const CLI::App*) { return true; })) {
    const std::vector<std::string> names = option_names(*other);
    // Only an exact match counts, unlike the closest_name test above: the word must be an option
    // the other subcommand really has.
    if (std::find(names.begin(), names.end(), word) != names.end()) takers.push_back(quoted_word(other->get_name()));
  }
  if (takers.empty()) return message;
  message += " for " + quoted_word(command.get_name()) + " (an option of ";
  for (size_t i = 0; i < takers.size(); ++i) {
    // Joins names as in a sentence: one stands alone, two give "'build' and 'link'", three give
    // "'build', 'block' and 'needs'", as for --sysroot given to list.
    message += (i == 0 ? "" : i + 1 == takers.size() ? " and " : ", ") + takers[i];
  }
  return message + ")";
}

// An option or subcommand the command line names but torvel-pack does not
// have, described, or nothing. CLI11 checks what is required before what is
// left over, so "build --mian x" alone would be told "--main is required";
// what it could not place is kept in remaining(), which this reads after
// any parse error. An option's value ("--mian=x") is not part of its name.
std::optional<std::string> unknown_word(const CLI::App& app) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  // Words left over before a subcommand come first. One with a dash is looked up among
  // torvel-pack's own options; another is taken for a mistyped subcommand, but only if none was
  // chosen.
  for (const std::string& word : app.remaining()) {
    if (word.starts_with("-")) return unknown_word_message("option", word.substr(0, word.find('=')), option_names(app));
    if (chosen.empty()) return unknown_word_message("subcommand", word, subcommand_names(app));
  }
  for (const CLI::App* command : chosen) {
    for (const std::string& word : command->remaining()) {
      // find gives npos when there is no "=", and substr then keeps the whole word. Left-over
      // words without a dash are passed over, so for those CLI11's own message stands.
      if (word.starts_with("-")) return unknown_option_message(app, *command, word.substr(0, word.find('=')));
    }
  }
  return std::nullopt;
}

// The one place a failure becomes torvel-pack's exit status, after the
// <sysexits.h> convention: a script can tell a command line to fix from an
// input to fix from a machine to look at.
int exit_status(Failure failure) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when Failure gains one. The return after the switch covers values outside the enumeration.
  switch (failure) {
    case Failure::usage: return EX_USAGE;
    case Failure::bad_input: return EX_DATAERR;
    case Failure::no_input: return EX_NOINPUT;
    case Failure::io: return EX_IOERR;
    case Failure::cannot_create: return EX_CANTCREAT;
    case Failure::internal: return EX_SOFTWARE;
  }
  return EX_SOFTWARE;
}

// The packer's own exceptions say what they are. The standard library's
// for memory and for system calls (a filesystem call, fmt writing a
// stream) are the machine failing; anything else is torvel-pack's fault.
Failure failure_of(const std::exception& error) {
  // Asked first, so the packer's own classification wins over the standard types below.
  // std::filesystem::filesystem_error derives from std::system_error and so counts as io.
  if (const auto* refusal = dynamic_cast<const PackError*>(&error)) return refusal->failure();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return Failure::io;
  if (dynamic_cast<const std::system_error*>(&error) != nullptr) return Failure::io;
  return Failure::internal;
}

// A parse error, or help or the version asked for: told the way CLI11 tells
// them, an unknown option or subcommand first. Help and the version end
// with CLI11's own status, 0.
int exit_after_parse(const CLI::App& app, const CLI::ParseError& error) {
  if (error.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success)) {
    if (const auto unknown = unknown_word(app)) {
      // exit is called for what it prints; its return value is dropped in favour of EX_USAGE. This
      // constructor takes a finished message, which replaces the error CLI11 had raised.
      app.exit(CLI::ExtrasError(*unknown, CLI::ExitCodes::ExtrasError));
      return exit_status(Failure::usage);
    }
  }
  // CLI11 has a code of its own for each kind of parse error; all of them become EX_USAGE, and
  // only 0, from help or the version, stays 0.
  return app.exit(error) == 0 ? EX_OK : exit_status(Failure::usage);
}

int exit_after_failure(const std::exception& error) {
  fmt::print(stderr, "torvel-pack: {}\n", error.what());
  return exit_status(failure_of(error));
}

// What a command printed has reached the file or pipe it goes to: a
// listing cut short by a full disk is no success.
void flush_standard_output() {
  // Output is buffered, so a write error may show only here. errno is read straight after the
  // failed call, and the exception becomes the io status through failure_of.
  if (std::fflush(stdout) != 0) throw_system_error("couldn't write the standard output", errno);
}

}  // namespace

// The argument objects below are locals because the options write into them by reference while
// parse runs; the run functions read them afterwards. Work starts only after parsing has
// succeeded, and the failures thrown by it meet in the one catch at the end.
int main(int argc, char** argv) {
  CLI::App app{"Packs an application directory into one self-extracting executable.", "torvel-pack"};
  app.set_version_flag("--version", "torvel-pack " TORVEL_VERSION);
  // Exactly one subcommand, so the chain of tests after parsing finds one that is set; the throw
  // at its end guards against a subcommand added here but forgotten there.
  app.require_subcommand(1);

  PackArguments build_args;
  CLI::App* build = app.add_subcommand("build", "pack DIR into a launcher executable");
  add_pack_options(*build, build_args, "the launcher to write");
  add_launcher_options(*build, build_args.launcher, build_args.cache);
  add_target_option(*build, build_args.target);

  PackArguments block_args;
  CLI::App* block = app.add_subcommand("block", "pack DIR into a block file only");
  add_pack_options(*block, block_args, "the block file to write");

  LinkArguments link_args;
  CLI::App* link = app.add_subcommand("link", "link a block file into a launcher executable");
  link->add_option("BLOCK", link_args.block, "the block file")->required()->type_name("BLOCK");
  link->add_option("-o,--output", link_args.output, "the launcher to write")->required()->type_name("OUT");
  add_launcher_options(*link, link_args.launcher, link_args.cache);
  add_target_option(*link, link_args.target);
  // Accepted, and its value checked, like everywhere else; link reports
  // only errors anyway, so the value goes unread.
  bool link_quiet = false;
  link->add_flag("-q,--quiet", link_quiet, "print nothing but errors");

  ReadArguments list_args;
  CLI::App* list = app.add_subcommand("list", "list the entries of a block file or a packed launcher");
  list->add_option("FILE", list_args.file, "a block file or a packed launcher")->required()->type_name("FILE");
  list->add_flag("-q,--quiet", list_args.quiet, "leave out the totals and the options");

  ReadArguments verify_args;
  CLI::App* verify = app.add_subcommand("verify", "check a block file or a packed launcher thoroughly");
  verify->add_option("FILE", verify_args.file, "a block file or a packed launcher")->required()->type_name("FILE");
  verify->add_flag("-q,--quiet", verify_args.quiet,
                   "print nothing when it is sound, not even that its frame has no checksum");

  ExtractArguments extract_args;
  CLI::App* extract = app.add_subcommand("extract", "write the tree of a block file or a packed launcher into a new directory");
  extract->add_option("FILE", extract_args.file, "a block file or a packed launcher")->required()->type_name("FILE");
  extract->add_option("DIR", extract_args.directory, "the directory to make; an empty one is filled")
      ->required()
      ->type_name("DIR");
  extract->add_flag("-q,--quiet", extract_args.quiet, "print nothing but errors");

  NeedsArguments needs_args;
  CLI::App* needs = app.add_subcommand("needs", "report what an application needs from the machine it runs on");
  needs->add_option("PATH", needs_args.path, "an application directory, a packed launcher or a block file")
      ->required()
      ->type_name("PATH");
  needs->add_option("--main", needs_args.main, "a directory's main program, relative to it")->type_name("PATH");
  needs->add_flag("-q,--quiet", needs_args.quiet, "print the summary line alone");
  needs->add_option("--sysroot", needs_args.sysroot, kSysrootHelp)->type_name("DIR");

  // Set last: subcommands made after it would inherit it.
  app.footer(
      "Example: torvel-pack build dist/ --main bin/myapp -o myapp\n"
      "Run 'torvel-pack COMMAND --help' for the options of a command.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return exit_after_parse(app, error);
  }

  // Installed after parsing, so help and usage errors need none of it, and before the first
  // command that may write a file.
  install_interrupt_cleanup();
  try {
    // A lambda called on the spot, so each command can simply return its status while its
    // exceptions still reach the catch below. A subcommand tests true when the command line named
    // it.
    const int status = [&] {
      if (*build) return run_pack(build_args, true);
      if (*block) return run_pack(block_args, false);
      if (*link) return run_link(link_args);
      if (*list) return run_list(list_args);
      if (*verify) return run_verify(verify_args);
      if (*extract) return run_extract(extract_args);
      if (*needs) return run_needs(needs_args);
      throw PackError(Failure::internal, "the command line parsed to no command");
    }();
    // Before returning the status, so that a failed write turns a command that seemed to succeed
    // into a failure.
    flush_standard_output();
    return status;
  } catch (const std::exception& error) {  // a PackError or anything else, told the same way
    return exit_after_failure(error);
  }
}
