// torvel-pack: the command line only; the work is in the library.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "packer/block_reader.h"
#include "packer/link.h"
#include "packer/pack.h"
#include "packer/pack_error.h"
#include "packer/source_tree.h"
#include "packer/temp_registry.h"

namespace fs = std::filesystem;
using namespace torvel::pack;

namespace {

constexpr int kExitRefused = 1;

struct PackArguments {
  fs::path directory;
  ScanOptions scan;
  BlockOptions block;
  fs::path output;
  bool quiet = false;
};

struct LinkArguments {
  fs::path block;
  fs::path output;
};

void add_pack_options(CLI::App& command, PackArguments& args, const std::string& output_help) {
  command.add_option("DIR", args.directory, "the application directory")->required();
  command.add_option("--main", args.scan.main, "the program to run, relative to DIR")->required();
  command.add_option("-o,--output", args.output, output_help)->required();
  command.add_option("--level", args.block.level, "zstd compression level")
      ->default_val(kDefaultLevel)
      ->type_name("N");
  command.add_option("--window-log", args.block.window_log, "zstd window log, at most 27")
      ->default_val(kDefaultWindowLog)
      ->type_name("N");
  command.add_option("--threads", args.block.threads, "compression threads (the output does not depend on it)")
      ->default_val(default_thread_count())
      ->type_name("N");
  command.add_option("--exclude", args.scan.excludes, "leave out paths matching GLOB (repeatable)")
      ->type_name("GLOB")
      ->take_last();
  command.add_flag("--content-size,!--no-content-size", args.block.content_size,
                   "declare the stream length in the frame")
      ->default_val(kDefaultContentSize);
  command.add_flag("--checksum,!--no-checksum", args.block.checksum, "append a content checksum to the frame")
      ->default_val(kDefaultChecksum);
  command.add_flag("-q,--quiet", args.quiet, "print nothing but errors");
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024.0);
  if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024));
  return fmt::format("{:.2f} GiB", bytes / (1024.0 * 1024 * 1024));
}

SourceTree scan(const PackArguments& args) {
  SourceTree tree = scan_source_tree(args.directory, args.scan);
  if (!args.quiet) {
    for (const std::string& warning : tree.warnings) fmt::print(stderr, "torvel-pack: warning: {}\n", warning);
  }
  return tree;
}

void print_summary(const PackArguments& args, size_t entries, const BlockSummary& summary,
                   std::chrono::steady_clock::duration elapsed) {
  if (args.quiet) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double ratio = summary.stream_size == 0 ? 0 : 100.0 * summary.block_size / summary.stream_size;
  fmt::print(stderr, "{}: {} entries, {} -> {} block ({:.1f}%), {:.1f} s\n", args.output.native(), entries,
             human_size(summary.stream_size), human_size(summary.block_size), ratio, seconds);
}

int run_build(const PackArguments& args) {
  const auto start = std::chrono::steady_clock::now();
  check_block_options(args.block);
  const fs::path launcher_object = find_launcher_object();
  const SourceTree tree = scan(args);
  const BlockSummary summary = write_launcher(tree.entries, args.block, args.output, launcher_object);
  print_summary(args, tree.entries.size(), summary, std::chrono::steady_clock::now() - start);
  return 0;
}

int run_block(const PackArguments& args) {
  const auto start = std::chrono::steady_clock::now();
  check_block_options(args.block);
  const SourceTree tree = scan(args);
  const BlockSummary summary = write_block_file(tree.entries, args.block, args.output);
  print_summary(args, tree.entries.size(), summary, std::chrono::steady_clock::now() - start);
  return 0;
}

int run_link(const LinkArguments& args) {
  link_block_file(args.block, args.output, find_launcher_object());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Packs an application directory into one self-extracting executable.", "torvel-pack"};
  app.set_version_flag("--version", "torvel-pack " TORVEL_VERSION);
  app.require_subcommand(1);

  PackArguments build_args;
  CLI::App* build = app.add_subcommand("build", "pack DIR into a launcher executable");
  add_pack_options(*build, build_args, "the launcher to write");

  PackArguments block_args;
  CLI::App* block = app.add_subcommand("block", "pack DIR into a block file only");
  add_pack_options(*block, block_args, "the block file to write");

  LinkArguments link_args;
  CLI::App* link = app.add_subcommand("link", "link a block file into a launcher executable");
  link->add_option("BLOCK", link_args.block, "the block file")->required();
  link->add_option("-o,--output", link_args.output, "the launcher to write")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kExitRefused;
  }

  install_interrupt_cleanup();
  try {
    if (*build) return run_build(build_args);
    if (*block) return run_block(block_args);
    if (*link) return run_link(link_args);
  } catch (const PackError& error) {
    fmt::print(stderr, "torvel-pack: {}\n", error.what());
  } catch (const BlockError& error) {
    fmt::print(stderr, "torvel-pack: {}\n", error.what());
  } catch (const std::exception& error) {
    fmt::print(stderr, "torvel-pack: {}\n", error.what());
  }
  return kExitRefused;
}
