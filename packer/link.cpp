#include "packer/link.h"

#include <algorithm>

#include "packer/block_reader.h"
#include "packer/launcher_image.h"
#include "packer/launcher_target.h"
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

// The block's main program as judged from its first bytes (a program's
// names lie within its first pages), with its name; nothing when it is a
// link or the block cannot be read that far.
struct MainProgramHead {
  std::string name;
  ProgramVerdict verdict;
};

std::optional<MainProgramHead> judge_main_program(Bytes block) {
  constexpr size_t kHeadBytes = 1 << 20;
  try {
    BlockReader reader(block);
    const auto record = reader.next_record();
    if (!record || record->is_link()) return std::nullopt;
    std::vector<std::byte> head;
    reader.read_content([&head](Bytes chunk) {
      head.insert(head.end(), chunk.begin(), chunk.begin() + std::min(chunk.size(), kHeadBytes - head.size()));
    });
    return MainProgramHead{record->name, judge_program(Bytes(head.data(), head.size()))};
  } catch (const BlockError&) {
    return std::nullopt;
  }
}

// The interpreter the main program names; empty when it names none.
std::string interpreter_of(const std::optional<MainProgramHead>& main) {
  if (!main) return {};
  return main->verdict.interpreter.empty() ? main->verdict.program_interpreter : main->verdict.interpreter;
}

}  // namespace

void link_block_file(const fs::path& block, const fs::path& output, const LauncherOptions& options,
                     const std::optional<Architecture>& target) {
  const MappedFile file(block);
  const LocatedBlock located = locate_block(file.bytes(), block);  // refuses what carries no block at all
  if (located.in_executable) {
    throw PackError(Failure::bad_input, quote_name(block.native()) +
                    " is a packed launcher, not a block file (torvel-pack block writes one)");
  }
  const Bytes bytes = located.block;
  if (!options.cache_name.empty()) refuse_copy_reserved_names(bytes, block);
  const std::optional<MainProgramHead> main = judge_main_program(bytes);
  const Architecture architecture = choose_launcher(target, main ? main->verdict.architecture : std::nullopt,
                                                    main ? quote_name(main->name) : std::string());
  LauncherOptions with_interpreter = options;
  with_interpreter.interpreter = interpreter_of(main);
  LauncherWriter launcher(prebuilt_launcher(architecture), with_interpreter, output);
  for (size_t at = 0; at < bytes.size(); at += kBlockWriteChunk) {
    launcher.write(bytes.subspan(at, std::min(kBlockWriteChunk, bytes.size() - at)));
  }
  launcher.commit(located.times, located.rooms);
}

}  // namespace torvel::pack
