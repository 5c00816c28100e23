// The packer's two products from a scanned tree: a block file, and a
// launcher with the block in it. Both take options that passed
// check_block_options.
#pragma once

#include <filesystem>
#include <vector>

#include "packer/architecture.h"
#include "packer/block_writer.h"
#include "packer/pack_options.h"
#include "packer/source_tree.h"

namespace torvel::pack {

BlockSummary write_block_file(const std::vector<SourceEntry>& entries, const BlockOptions& options,
                              const std::filesystem::path& output, ProgressCallback progress = {});

BlockSummary write_launcher(const std::vector<SourceEntry>& entries, const BlockOptions& options,
                            const std::filesystem::path& output, const LauncherOptions& launcher_options,
                            Architecture architecture, ProgressCallback progress = {});

}  // namespace torvel::pack
