// An application's files and links as the needs report sees them: of each
// file only what it asks of the machine (an ELF file's loader facts, a
// script's interpreter), taken from a directory on disk, from the packer's
// scan, or from a block as its records stream by. Every way in keeps the
// same bound, so a tree and its packed block give the same facts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "packer/block_reader.h"
#include "packer/byte_sink.h"
#include "packer/elf_dynamic.h"

namespace torvel::pack {

struct LocatedBlock;

// An ELF file larger than this is not read, so that a block's entry is
// never held whole beyond it; the report says it was skipped.
constexpr std::uint64_t kLargestElfRead = std::uint64_t{256} << 20;

enum class FileKind {
  other,        // neither an ELF file nor an executable "#!" script
  elf,          // an ELF file of the tree's architecture, read
  foreign_elf,  // an ELF file for another processor or 32 bits, not read
  unread,       // a file that could not be read or was skipped
  script,       // an executable file whose "#!" line names an interpreter
};

struct FileFacts {
  FileKind kind = FileKind::other;
  ElfDynamic elf;           // elf
  std::string interpreter;  // script
  // foreign_elf and unread: what follows the file's name in the report
  // ("could not be read: its dynamic segment lies beyond its end").
  std::string note;
};

struct TreeNode {
  std::string name;  // below the top, "/"-separated, raw bytes
  bool link = false;
  std::string link_target;  // links: verbatim
  FileFacts facts;          // files
};

struct TreeFacts {
  std::vector<TreeNode> nodes;
  std::string main;  // the main program's name; empty when not known
  // The program loader the packer carried in the tree for its programs
  // ("<carried directory>/<name>"): every program naming a loader of that
  // name runs through it. Empty when it carries none.
  std::string loader;
  // The processor its programs are for (settle_architecture).
  Architecture architecture = Architecture::x86_64;
};

// The facts of a file of `size` bytes from `content`: all of it, or, for a
// file that is not ELF or is an ELF file larger than kLargestElfRead, at
// least its first kScriptHeadSize bytes (or all it has). Only an
// executable file is taken as a script.
FileFacts examine_file(Bytes content, std::uint64_t size, bool executable);

// A file on disk, mapped; one that cannot be opened is `unread`.
FileFacts examine_path(const std::filesystem::path& path, bool executable);

// A file's content as it streams by, keeping no more of it than
// examine_file needs.
class StreamedFile {
 public:
  StreamedFile(std::uint64_t size, bool executable);
  void take(Bytes chunk);
  FileFacts facts() const;

 private:
  std::uint64_t wanted() const;

  std::uint64_t size_;
  bool executable_;
  std::vector<std::byte> kept_;
};

// The record just read, its content read through: a file examined, a link
// kept as it is.
void take_record(BlockReader& reader, const Record& record, TreeFacts& tree);

// Settles the tree's architecture: its main program's when that is an ELF
// file read, else that of the first ELF program among the nodes (for a
// "#!" main), else x86-64. An ELF file of another architecture becomes
// foreign_elf: the loader of that tree's programs never loads it. Every
// way a whole tree is gathered ends with this.
void settle_architecture(TreeFacts& tree);

// Every record of a block; the first entry is the main program. Throws
// BlockError on a damaged block.
TreeFacts gather_block(Bytes block);

// gather_block on the block found in the packed launcher or block file
// `path`. Throws PackError naming `path` when the block is damaged.
TreeFacts gather_packed_file(const LocatedBlock& located, const std::filesystem::path& path);

// Every regular file and link below `directory`, links never followed,
// sorted by name; `main`, when not empty, names the main program relative
// to it and must be a file there. Throws PackError when the directory
// cannot be read.
TreeFacts gather_directory(const std::filesystem::path& directory, const std::string& main);

}  // namespace torvel::pack
