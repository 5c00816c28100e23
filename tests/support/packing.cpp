/*
 * Runs torvel-pack as a child process for tests that need a launcher. Both ways of making one
 * build an argument list, put the caller's options at its end and hand it to one shared runner,
 * which turns an unsuccessful or talkative run into an exception. The output path therefore comes
 * back only after a silent run with status 0.
 */
#include "tests/support/packing.h"

#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace torvel_test {

namespace {

// torvel-pack with --quiet prints nothing but errors: anything on either
// stream is a failure.
void run_quietly(const std::vector<std::string>& arguments) {
  RunOptions options;
  options.arguments = arguments;
  options.arguments.push_back("--quiet");
  Outcome outcome = run_program(torvel_pack_program(), options);
  // exit_code() is -1 for a run that a signal ended, so a crash with no output still throws, with
  // status -1 in the message.
  if (outcome.exit_code() != 0 || !outcome.out.empty() || !outcome.err.empty()) {
    std::string command = torvel_pack_program().string();
    for (const std::string& argument : options.arguments) command += " '" + argument + "'";
    throw std::runtime_error(command + " ended with status " + std::to_string(outcome.exit_code()) +
                             "; it wrote: " + outcome.out + outcome.err);
  }
}

}  // namespace

fs::path torvel_pack_program() { return TORVEL_PACK_PROGRAM; }

fs::path pack_tree(const fs::path& tree, const std::string& main, const fs::path& output,
                   const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"build", tree.string(), "--main", main, "-o", output.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  run_quietly(arguments);
  return output;
}

fs::path link_block(const std::string& block, const fs::path& output, const std::vector<std::string>& options) {
  // Appended to the whole name, not put in place of an extension: output "a.bin" gives
  // "a.bin.block". The file stays there after the run.
  fs::path block_file = output.string() + ".block";
  write_file(block_file, block);
  std::vector<std::string> arguments = {"link", block_file.string(), "-o", output.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  run_quietly(arguments);
  return output;
}

}  // namespace torvel_test
