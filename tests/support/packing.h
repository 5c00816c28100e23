// torvel-pack as the build made it, and the two ways the tests make a
// launcher with it: a tree packed (pack_tree), or a block of the test's
// own making linked (link_block; blocks come from entry_stream.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace torvel_test {

namespace fs = std::filesystem;

// Where the build put torvel-pack.
fs::path torvel_pack_program();

// `torvel-pack build TREE --main MAIN -o OUTPUT --quiet` with any further
// options. Throws, with what torvel-pack said, unless it succeeds without
// a word. Returns output.
fs::path pack_tree(const fs::path& tree, const std::string& main, const fs::path& output,
                   const std::vector<std::string>& options = {});

// Writes block to OUTPUT.block and links it into a launcher at output with
// `torvel-pack link` and any further options; throws likewise. Returns output.
fs::path link_block(const std::string& block, const fs::path& output, const std::vector<std::string>& options = {});

}  // namespace torvel_test
