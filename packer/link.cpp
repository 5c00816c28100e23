#include "packer/link.h"

#include <algorithm>

#include "packer/block_reader.h"
#include "packer/launcher_image.h"
#include "packer/locate_block.h"
#include "packer/main_program.h"
#include "packer/pack_error.h"
#include "packer/prebuilt_launcher.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockWriteChunk = 1 << 20;

// The entries a launcher would write, read up to the end or the first
// damage: past that point a launcher writes nothing either.
void refuse_copy_reserved_names(Bytes block, const fs::path& path) {
  try {
    BlockReader reader(block);
    while (auto record = reader.next_record()) {
      if (is_copy_reserved_name(record->name)) {
        throw PackError(Failure::bad_input, quote_name(path.native()) + ": record " + std::to_string(record->number) +
                        " (" + quote_name(record->name) + "): a caching launcher keeps a file of its own under this "
                        "name in its copy");
      }
      reader.skip_content();
    }
  } catch (const BlockError&) {
  }
}

// The interpreter the block's main program names, from its first bytes
// (a program's names lie within its first pages); empty when it names
// none, is a link, or the block cannot be read that far.
std::string main_program_interpreter(Bytes block) {
  constexpr size_t kHeadBytes = 1 << 20;
  try {
    BlockReader reader(block);
    const auto record = reader.next_record();
    if (!record || record->is_link()) return {};
    std::vector<std::byte> head;
    reader.read_content([&head](Bytes chunk) {
      head.insert(head.end(), chunk.begin(), chunk.begin() + std::min(chunk.size(), kHeadBytes - head.size()));
    });
    const ProgramVerdict verdict = judge_program(Bytes(head.data(), head.size()));
    return verdict.interpreter.empty() ? verdict.program_interpreter : verdict.interpreter;
  } catch (const BlockError&) {
    return {};
  }
}

}  // namespace

void link_block_file(const fs::path& block, const fs::path& output, const LauncherOptions& options) {
  const MappedFile file(block);
  const LocatedBlock located = locate_block(file.bytes(), block);  // refuses what carries no block at all
  if (located.in_executable) {
    throw PackError(Failure::bad_input, quote_name(block.native()) +
                    " is a packed launcher, not a block file (torvel-pack block writes one)");
  }
  const Bytes bytes = located.block;
  if (!options.cache_name.empty()) refuse_copy_reserved_names(bytes, block);
  LauncherOptions with_interpreter = options;
  with_interpreter.interpreter = main_program_interpreter(bytes);
  LauncherWriter launcher(prebuilt_launcher(), with_interpreter, output);
  for (size_t at = 0; at < bytes.size(); at += kBlockWriteChunk) {
    launcher.write(bytes.subspan(at, std::min(kBlockWriteChunk, bytes.size() - at)));
  }
  launcher.commit(located.times, located.rooms);
}

}  // namespace torvel::pack
