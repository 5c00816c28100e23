/*
 * Turns files into FileFacts and collects them as the nodes of a TreeFacts. Block records stream
 * through take_record and StreamedFile, while a directory is walked by gather_below and its files
 * mapped by examine_path; both routes meet in examine_file, which looks for the ELF magic first
 * and a "#!" line second. settle_architecture has to run after the last node is in, because the
 * main program's processor decides which ELF files count as foreign.
 */
#include "packer/tree_facts.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "packer/loader_rooms.h"
#include "packer/locate_block.h"
#include "packer/main_link.h"
#include "packer/main_program.h"
#include "packer/pack_error.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// `size` is the whole file's, which `content` may fall short of, so the bound is checked before
// anything is parsed. A file of exactly kLargestElfRead bytes is still read.
FileFacts elf_facts(Bytes content, std::uint64_t size) {
  if (size > kLargestElfRead) {
    return {FileKind::unread, {}, {},
            "an ELF file of " + std::to_string(size) + " bytes, more than the " +
                std::to_string(kLargestElfRead >> 20) + " MiB read: skipped"};
  }
  ElfReading reading = read_elf_dynamic(content);
  switch (reading.outcome) {
    case ElfOutcome::read: return {FileKind::elf, std::move(reading.dynamic), {}, {}};
    case ElfOutcome::foreign: return {FileKind::foreign_elf, {}, {}, reading.why + ": skipped"};
    default: return {FileKind::unread, {}, {}, "could not be read: " + reading.why};
  }
}

bool starts_as_script(Bytes head) {
  return head.size() >= 2 && head[0] == std::byte{'#'} && head[1] == std::byte{'!'};
}

}  // namespace

// ELF files are examined whether executable or not; only scripts need the flag. The "#!" line is
// judged on at most kScriptHeadSize bytes even when the whole file is mapped, so a mapped file and
// a streamed one get the same verdict.
FileFacts examine_file(Bytes content, std::uint64_t size, bool executable) {
  if (has_elf_magic(content)) return elf_facts(content, size);
  if (!executable || !starts_as_script(content)) return {};
  // A "#!" line that names nothing is the kernel's to refuse, and build's
  // when it is the main program: it asks nothing of the machine.
  const ProgramVerdict verdict = judge_program(content.first(std::min<size_t>(content.size(), kScriptHeadSize)));
  if (verdict.refusal) return {};
  return {FileKind::script, {}, verdict.interpreter, {}};
}

// A PackError becomes the file's note here, so one unreadable file does not end a directory walk.
FileFacts examine_path(const fs::path& path, bool executable) {
  try {
    const MappedFile file(path);
    return examine_file(file.bytes(), file.bytes().size(), executable);
  } catch (const PackError& error) {
    return {FileKind::unread, {}, {}, std::string("could not be read: ") + error.what()};
  }
}

StreamedFile::StreamedFile(std::uint64_t size, bool executable) : size_(size), executable_(executable) {}

// The first bytes tell ELF from script; an ELF file within the bound is
// then kept whole, anything else no further than a "#!" line's head.
std::uint64_t StreamedFile::wanted() const {
  // The answer can grow as bytes arrive: an ELF file of 1000 bytes wants only its head until the
  // four magic bytes are kept, then all 1000. For a file shorter than the magic the head is its
  // size, so take() still comes to an end.
  const std::uint64_t head = std::min<std::uint64_t>(size_, kScriptHeadSize);
  if (kept_.size() < SELFMAG) return head;
  return has_elf_magic(kept_) && size_ <= kLargestElfRead ? size_ : head;
}

// Chunks may be cut anywhere, even inside the magic. With a first chunk of 600 bytes from a
// 1000-byte ELF file, the first pass keeps 4, wanted() rises to 1000, and the second pass keeps
// the other 596. Bytes past wanted() are dropped.
void StreamedFile::take(Bytes chunk) {
  while (!chunk.empty() && kept_.size() < wanted()) {
    // Up to the magic first, so that the bound is chosen before the rest.
    const std::uint64_t room = wanted() - kept_.size();
    const std::uint64_t step = kept_.size() < SELFMAG ? std::min<std::uint64_t>(SELFMAG - kept_.size(), room) : room;
    const size_t take = static_cast<size_t>(std::min<std::uint64_t>(step, chunk.size()));
    kept_.insert(kept_.end(), chunk.begin(), chunk.begin() + take);
    chunk = chunk.subspan(take);
  }
}

// Passes the declared size, not the number of bytes kept: that is how an ELF file over the bound,
// of which only the head is here, gets its "skipped" note.
FileFacts StreamedFile::facts() const { return examine_file(kept_, size_, executable_); }

void take_record(BlockReader& reader, const Record& record, TreeFacts& tree) {
  TreeNode node{record.name, record.is_link(), record.link_target, {}};
  if (!record.is_link()) {
    StreamedFile file(record.size, record.is_executable());
    reader.read_content([&](Bytes bytes) { file.take(bytes); });
    node.facts = file.facts();
  }
  // Must come before the push: an empty list is what marks the first record, whose name becomes
  // the main program's even when it is a link.
  if (tree.nodes.empty()) tree.main = record.name;
  tree.nodes.push_back(std::move(node));
}

namespace {

// A main program that is a link, a script or unknown gives no answer in the first loop. The second
// then takes the first ELF program in node order, which is record order for a block and name order
// for a directory.
std::optional<Architecture> main_architecture(const TreeFacts& tree) {
  for (const TreeNode& node : tree.nodes) {
    if (node.name == tree.main && !node.link && node.facts.kind == FileKind::elf) return node.facts.elf.architecture;
  }
  for (const TreeNode& node : tree.nodes) {
    if (!node.link && node.facts.kind == FileKind::elf && node.facts.elf.program) return node.facts.elf.architecture;
  }
  return std::nullopt;
}

}  // namespace

void settle_architecture(TreeFacts& tree) {
  tree.architecture = main_architecture(tree).value_or(Architecture::x86_64);
  for (TreeNode& node : tree.nodes) {
    if (node.link || node.facts.kind != FileKind::elf || node.facts.elf.architecture == tree.architecture) continue;
    const std::string_view other = facts_of(node.facts.elf.architecture).described;
    // Replacing the facts whole drops the ELF details as well, leaving only the kind and the note.
    node.facts = {FileKind::foreign_elf, {}, {},
                  "an ELF file for " + std::string(other) + ", in a tree of " +
                      std::string(facts_of(tree.architecture).described) + " programs: skipped"};
  }
}

TreeFacts gather_block(Bytes block) {
  BlockReader reader(block);
  TreeFacts tree;
  while (auto record = reader.next_record()) take_record(reader, *record, tree);
  settle_architecture(tree);
  return tree;
}

// The loader entry comes from the rooms record, not from the block, so gather_block alone leaves
// it empty. A BlockError keeps its failure code and gains the file's name.
TreeFacts gather_packed_file(const LocatedBlock& located, const fs::path& path) {
  try {
    TreeFacts tree = gather_block(located.block);
    tree.loader = carried_loader_entry(located.rooms);
    return tree;
  } catch (const BlockError& error) {
    throw PackError(error.failure(), quote_name(path.native()) + ": " + error.what());
  }
}

namespace {

// `prefix` is empty at the top and ends in "/" below it, so file "c" in "a/b" is named "a/b/c".
// lstat keeps a link to a directory a link, which also rules out endless loops. Directories get no
// node of their own, and sockets, pipes and devices are passed over.
void gather_below(const fs::path& directory, const std::string& prefix, TreeFacts& tree) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) throw_open_error("couldn't read the directory " + quote_name(directory.native()), error.value());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = prefix + path.filename().native();
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) throw_open_error("couldn't examine " + quote_name(path.native()), errno);
    if (S_ISDIR(status.st_mode)) {
      gather_below(path, name + "/", tree);
    } else if (S_ISLNK(status.st_mode)) {
      const fs::path target = fs::read_symlink(path, error);
      if (error) throw_open_error("couldn't read the link " + quote_name(path.native()), error.value());
      tree.nodes.push_back({name, true, target.native(), {}});
    } else if (S_ISREG(status.st_mode)) {
      tree.nodes.push_back({name, false, {}, examine_path(path, (status.st_mode & S_IXUSR) != 0)});
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check tells a partial listing from a whole one.
  if (error) throw_system_error("couldn't read the directory " + quote_name(directory.native()), error.value());
}

}  // namespace

TreeFacts gather_directory(const fs::path& directory, const std::string& main) {
  TreeFacts tree;
  gather_below(directory, "", tree);
  // Directory iteration has no defined order. Sorting makes the result repeatable, including which
  // program settle_architecture finds first.
  std::sort(tree.nodes.begin(), tree.nodes.end(), [](const TreeNode& a, const TreeNode& b) { return a.name < b.name; });
  if (main.empty()) {
    settle_architecture(tree);
    return tree;
  }
  // Node names hold no "." or ".." parts, so "./bin/../app" has to become "app" before it can
  // match one.
  tree.main = fs::path(main).lexically_normal().generic_string();
  const auto named = std::find_if(tree.nodes.begin(), tree.nodes.end(),
                                  [&](const TreeNode& node) { return node.name == tree.main; });
  if (named != tree.nodes.end() && named->link) tree.main = follow_main_link(directory, tree.main, quote_name(main));
  // Looked up again because following a link may have changed the name; what it leads to must
  // itself be a node and not a link.
  const bool found = std::any_of(tree.nodes.begin(), tree.nodes.end(),
                                 [&](const TreeNode& node) { return node.name == tree.main && !node.link; });
  if (!found) {
    throw PackError(Failure::no_input,
                    "--main " + quote_name(main) + " is not a file in " + quote_name(directory.native()));
  }
  settle_architecture(tree);
  return tree;
}

}  // namespace torvel::pack
