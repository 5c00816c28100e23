/*
 * Joins write_block to an output of either kind. Each function opens its output, lets write_block
 * stream the block into it, adds the times and rooms records from the returned summary, and
 * commits last. An exception on the way leaves commit uncalled.
 */
#include "packer/pack.h"

#include "packer/launcher_image.h"
#include "packer/output_file.h"
#include "packer/prebuilt_launcher.h"

namespace torvel::pack {

namespace fs = std::filesystem;

BlockSummary write_block_file(const std::vector<SourceEntry>& entries, const BlockOptions& options,
                              const fs::path& output, ProgressCallback progress) {
  OutputFile file(output, 0666);
  BlockSummary summary = write_block(entries, options, file, std::move(progress));
  // The records come from the summary, so they can only follow the block: times first, then rooms.
  file.write(summary.times_record);
  file.write(summary.rooms_record);
  file.commit();
  return summary;
}

// The launcher's options are written first: options that do not fit are
// refused before any time is spent compressing.
BlockSummary write_launcher(const std::vector<SourceEntry>& entries, const BlockOptions& options,
                            const fs::path& output, const LauncherOptions& launcher_options,
                            Architecture architecture, ProgressCallback progress) {
  LauncherWriter launcher(prebuilt_launcher(architecture), launcher_options, output);
  BlockSummary summary = write_block(entries, options, launcher, std::move(progress));
  launcher.commit(summary.times_record, summary.rooms_record);
  return summary;
}

}  // namespace torvel::pack
