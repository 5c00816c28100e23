#include "packer/pack.h"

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

BlockSummary write_launcher(const std::vector<SourceEntry>& entries, const BlockOptions& options,
                            const fs::path& output, const fs::path& launcher_object,
                            const LauncherOptions& launcher_options, ProgressCallback progress) {
  LinkWorkspace workspace;
  BlockSummary summary;
  {
    NewFile block(workspace.block_path());
    summary = write_block(entries, options, block, std::move(progress));
    block.close();
  }
  link_launcher(workspace, output, launcher_object, launcher_options);
  return summary;
}

}  // namespace torvel::pack
