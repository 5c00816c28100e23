#include "packer/pack.h"

#include "packer/launcher_image.h"
#include "packer/link.h"
#include "packer/output_file.h"

namespace torvel::pack {

namespace fs = std::filesystem;

BlockSummary write_block_file(const std::vector<SourceEntry>& entries, const BlockOptions& options,
                              const fs::path& output, ProgressCallback progress) {
  OutputFile file(output, 0666);
  BlockSummary summary = write_block(entries, options, file, std::move(progress));
  file.commit();
  return summary;
}

// Linked first: a compiler that is missing or fails is known before any
// time is spent compressing.
BlockSummary write_launcher(const std::vector<SourceEntry>& entries, const BlockOptions& options,
                            const fs::path& output, const fs::path& launcher_object,
                            const LauncherOptions& launcher_options, ProgressCallback progress) {
  LinkWorkspace workspace;
  LauncherWriter launcher(link_empty_launcher(workspace, launcher_object, launcher_options), output);
  BlockSummary summary = write_block(entries, options, launcher, std::move(progress));
  launcher.commit();
  return summary;
}

}  // namespace torvel::pack
