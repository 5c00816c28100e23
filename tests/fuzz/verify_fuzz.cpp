// torvel-pack's list and verify over arbitrary files, as block files or as
// launchers, their ELF headers read with every offset and sum checked. Beyond not crashing: a block verify accepts is listed whole,
// holds only names that stay inside the run directory, and is extracted by
// the launcher's own reader (recording, not writing) exactly as decoded.
// The needs report reads the input as one ELF file, and the entries as list
// streams them by: the same report as of the decoded entries whole.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <set>
#include <string>
#include <vector>

#include "extraction_sink.h"
#include "launcher/block_reader.h"
#include "launcher/extract.h"
#include "launcher/child.h"
#include "launcher/run_directory.h"
#include "packer/block_reader.h"
#include "packer/list.h"
#include "packer/locate_block.h"
#include "packer/machine_needs.h"
#include "packer/pack_options.h"
#include "packer/pack_error.h"
#include "packer/verify.h"

namespace {

using torvel::pack::Bytes;
using torvel::pack::DecodedEntry;

constexpr char kDirectory[] = "/run";
constexpr uint64_t kMaxFuzzedWindow = 8u << 20;

[[noreturn]] void violation(const char* what, const std::string& detail = {}) {
  fprintf(stderr, "verify_fuzz: %s %s\n", what, detail.c_str());
  abort();
}

// The rules a name must keep to stay below the run directory, checked here
// independently of verify.
bool stays_inside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

void check_names(const std::vector<DecodedEntry>& entries) {
  std::set<std::string> names;
  std::set<std::string> leaves;  // files and links: nothing may lie below one
  for (const DecodedEntry& entry : entries) {
    if (!stays_inside(entry.name)) violation("verify accepted an escaping name", entry.name);
    if (!names.insert(entry.name).second) violation("verify accepted a name twice", entry.name);
    for (size_t slash = entry.name.find('/'); slash != std::string::npos; slash = entry.name.find('/', slash + 1)) {
      if (leaves.count(entry.name.substr(0, slash)) != 0) violation("verify accepted a name below a leaf", entry.name);
    }
    leaves.insert(entry.name);
  }
  for (const std::string& leaf : leaves) {
    for (const std::string& name : names) {
      if (name.size() > leaf.size() && name.compare(0, leaf.size(), leaf) == 0 && name[leaf.size()] == '/') {
        violation("verify accepted a name below a leaf", name);
      }
    }
  }
  if (entries.empty() || (entries[0].flags & 2) != 0 || (entries[0].flags & 1) == 0) {
    violation("verify accepted a block whose first entry is no executable file");
  }
}

// The launcher extracts an accepted block to the end, entry for entry.
void check_launcher_reads(Bytes block, const std::vector<DecodedEntry>& entries) {
  for (int i = 0; i < created_dirs_count; ++i) free(created_dirs[i]);
  created_dirs_count = 0;
  child_program_path[0] = '\0';
  strcpy(target_dir, kDirectory);
  std::vector<unsigned char> attached(block.size());
  memcpy(attached.data(), block.data(), block.size());
  bool returned = false;
  extraction_sink::Run run = extraction_sink::run_guarded(
      [&] {
        xcheck_block(attached.data(), attached.size());
        xallocate_decode_window();
        xcreate_decoder();
        register_created_dir(target_dir);
        point_decoder_at_frame(attached.data(), attached.size());
        if (!xextract_entries()) abort();  // nothing is written, so nothing runs out of room
        xcheck_frame_end();
        returned = true;
      },
      {kDirectory});
  if (decoder_context != nullptr || decode_window != nullptr) release_decoder();
  if (run.capped) return;
  if (!returned) violation("the launcher refused a verified block", run.out + run.err);
  if (run.written.size() != entries.size()) violation("the launcher extracted another number of entries");
  for (size_t i = 0; i < entries.size(); ++i) {
    const DecodedEntry& expected = entries[i];
    const extraction_sink::Written& written = run.written[i];
    bool link = (expected.flags & 2) != 0;
    if (written.path != std::string(kDirectory) + "/" + expected.name ||
        (written.kind == extraction_sink::Written::kLink) != link ||
        (link ? written.link_target != expected.link_target : written.content != expected.content)) {
      violation("the launcher extracted another entry", expected.name);
    }
  }
}

std::vector<std::string> needs_report(const torvel::pack::TreeFacts& tree) {
  return torvel::pack::format_needs_report(
      torvel::pack::find_machine_needs(tree, {.exists_here = [](const std::string&) { return false; }}));
}

// The report of the entries decoded whole, to hold the streamed one to.
std::vector<std::string> needs_report(const std::vector<DecodedEntry>& entries) {
  torvel::pack::TreeFacts tree;
  for (const DecodedEntry& entry : entries) {
    torvel::pack::TreeNode node{entry.name, (entry.flags & 2) != 0, entry.link_target, {}};
    if (!node.link) {
      node.facts = torvel::pack::examine_file(torvel::pack::as_bytes(entry.content), entry.content.size(),
                                              (entry.flags & 1) != 0);
    }
    if (tree.nodes.empty()) tree.main = entry.name;
    tree.nodes.push_back(std::move(node));
  }
  return needs_report(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes file(reinterpret_cast<const std::byte*>(data), size);
  torvel::pack::examine_file(file, file.size(), true);
  torvel::pack::LocatedBlock located;
  try {
    located = torvel::pack::locate_block(file, "input");
  } catch (const torvel::pack::PackError&) {
    return 0;
  }
  // The layout checks over whatever the input's headers declare, and the
  // packing options record's reader over whatever it holds where a
  // launcher's record would be: refusals only, never a crash.
  try {
    torvel::pack::check_carried_layout(file, "input");
  } catch (const torvel::pack::PackError&) {
  }
  if (located.options_record) {
    try {
      torvel::pack::decode_options_record(*located.options_record);
    } catch (const torvel::pack::BlockError&) {
    }
  }
  Bytes block = located.block;
#ifdef TORVEL_FUZZING
  // Windows of many megabytes cost the sanitizers much time per input.
  ZSTD_frameHeader header;
  if (block.size() > 3 && ZSTD_getFrameHeader(&header, block.data() + 3, block.size() - 3) == 0 &&
      header.windowSize > kMaxFuzzedWindow) {
    return 0;
  }
#endif

  bool listed = true;
  uint64_t listed_files = 0;
  torvel::pack::TreeFacts streamed;
  try {
    torvel::pack::ListTotals totals = torvel::pack::list_block(block, [](const std::string&) {}, &streamed);
    listed_files = totals.files + totals.links;
  } catch (const torvel::pack::BlockError&) {
    listed = false;
  }
  const std::vector<std::string> streamed_report = needs_report(streamed);
  torvel::pack::VerifySummary summary;
  try {
    summary = torvel::pack::verify_block(block);
  } catch (const torvel::pack::BlockError&) {
    return 0;
  }
  if (!listed) violation("verify accepted what list refused");
  if (listed_files != summary.entries) violation("list and verify count differently");
  std::vector<DecodedEntry> entries = torvel::pack::decode_block(block);
  if (entries.size() != summary.entries) violation("decode and verify count differently");
  check_names(entries);
  if (needs_report(entries) != streamed_report) violation("the needs report differs streamed and whole");
  check_launcher_reads(block, entries);
  return 0;
}
