#include "packer/elf_dynamic.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

#include "packer/read_at.h"

namespace torvel::pack {

namespace {

// All the names one file may hand out together, each counted with what
// holding it costs: real files use a few KiB, and a damaged one pointing
// a million entries at one string must not make the packer hold a million
// copies.
constexpr std::uint64_t kNameBytesBudget = std::uint64_t{1} << 20;
constexpr std::uint64_t kNameCost = sizeof(std::string);

std::string too_many_names() {
  return "its names add up to more than " + std::to_string(kNameBytesBudget) + " bytes";
}

// Each entry of the segment before its DT_NULL, given to `take`, which
// returns why it stops the reading or nothing. Empty when the segment was
// read; else why not.
template <typename Take>
std::string walk_entries(Bytes file, const Elf64_Phdr& segment, Take take) {
  if (segment.p_offset > file.size() || segment.p_filesz > file.size() - segment.p_offset) {
    return "its dynamic segment lies beyond its end";
  }
  for (std::uint64_t at = 0;; at += sizeof(Elf64_Dyn)) {
    if (segment.p_filesz - at < sizeof(Elf64_Dyn)) return "its dynamic segment does not end with DT_NULL";
    const Elf64_Dyn entry = *read_at<Elf64_Dyn>(file, segment.p_offset, at);  // inside the range checked above
    if (entry.d_tag == DT_NULL) return {};
    if (std::string why = take(entry); !why.empty()) return why;
  }
}

std::string take_entry(const Elf64_Dyn& entry, DynamicEntries& entries) {
  const std::uint64_t value = entry.d_un.d_val;
  switch (entry.d_tag) {
    case DT_NEEDED:
      if (entries.needed.size() == kNameBytesBudget / kNameCost) return too_many_names();
      entries.needed.push_back(value);
      break;
    case DT_SONAME: entries.soname = value; break;
    case DT_RPATH: entries.rpath = value; break;
    case DT_RUNPATH: entries.runpath = value; break;
    case DT_STRTAB: entries.string_table = value; break;
    case DT_STRSZ: entries.string_table_size = value; break;
    case DT_VERNEED: entries.version_needs = value; break;
    case DT_VERNEEDNUM: entries.version_need_count = value; break;
    case DT_FLAGS_1: entries.flags_1 = value; break;
    default: break;
  }
  return {};
}

// One reading of one file. Every step returns false once it has failed,
// and the first failure is why the file could not be read.
class DynamicReader {
 public:
  DynamicReader(Bytes file, const ElfProgram& program, const DynamicEntries& entries)
      : file_(file), program_(program), entries_(entries) {}

  // Into `dynamic`'s names; false with why_ set when the file is damaged.
  bool read_names(ElfDynamic& dynamic);
  std::string why() { return std::move(why_); }

 private:
  bool fail(std::string why);
  bool locate_string_table();
  bool take_name(std::string_view name, std::string& into);
  bool read_string(std::uint64_t offset, const std::string& what, std::string& into);
  bool read_version_needs(ElfDynamic& dynamic);

  Bytes file_;
  const ElfProgram& program_;
  const DynamicEntries& entries_;
  std::string why_;
  std::uint64_t strings_offset_ = 0;
  std::uint64_t strings_size_ = 0;
  std::uint64_t name_bytes_left_ = kNameBytesBudget;
};

bool DynamicReader::fail(std::string why) {
  if (why_.empty()) why_ = std::move(why);
  return false;
}

bool DynamicReader::locate_string_table() {
  if (!entries_.string_table) return fail("its dynamic segment names strings but no string table (DT_STRTAB)");
  if (!entries_.string_table_size) return fail("its dynamic segment gives no size for its string table (DT_STRSZ)");
  const auto offset = file_offset(program_, file_, *entries_.string_table, *entries_.string_table_size);
  if (!offset) return fail("its string table lies outside what it loads from the file");
  strings_offset_ = *offset;
  strings_size_ = *entries_.string_table_size;
  return true;
}

bool DynamicReader::take_name(std::string_view name, std::string& into) {
  if (name.size() > name_bytes_left_ || name_bytes_left_ - name.size() < kNameCost) return fail(too_many_names());
  name_bytes_left_ -= name.size() + kNameCost;
  into.assign(name);
  return true;
}

bool DynamicReader::read_string(std::uint64_t offset, const std::string& what, std::string& into) {
  if (offset >= strings_size_) return fail("its " + what + " lies beyond its string table");
  const char* start = reinterpret_cast<const char*>(file_.data() + strings_offset_ + offset);
  const void* end = std::memchr(start, '\0', strings_size_ - offset);
  if (end == nullptr) return fail("its " + what + " runs past the end of its string table");
  return take_name({start, static_cast<size_t>(static_cast<const char*>(end) - start)}, into);
}

bool DynamicReader::read_names(ElfDynamic& dynamic) {
  // The interpreter's name is paid for out of the same budget.
  if (program_.interpreter && !take_name(*program_.interpreter, dynamic.interpreter)) return false;
  const bool any = !entries_.needed.empty() || entries_.soname || entries_.rpath || entries_.runpath ||
                   entries_.version_needs;
  if (!any) return true;
  if (!locate_string_table()) return false;
  for (const std::uint64_t offset : entries_.needed) {
    if (!read_string(offset, "DT_NEEDED name", dynamic.needed.emplace_back())) return false;
  }
  if (entries_.soname && !read_string(*entries_.soname, "DT_SONAME", dynamic.soname)) return false;
  if (entries_.rpath && !read_string(*entries_.rpath, "DT_RPATH", dynamic.rpath.emplace())) return false;
  if (entries_.runpath && !read_string(*entries_.runpath, "DT_RUNPATH", dynamic.runpath.emplace())) return false;
  return !entries_.version_needs || read_version_needs(dynamic);
}

// The chain of Elf64_Verneed entries, each with its chain of Elf64_Vernaux.
// A chain ends at a zero step or after the count given (DT_VERNEEDNUM,
// vn_cnt). Steps only go forward, but two chains may share entries: every
// entry visited is paid for out of what the file could hold.
bool DynamicReader::read_version_needs(ElfDynamic& dynamic) {
  std::uint64_t offset;
  if (const auto found = file_offset(program_, file_, *entries_.version_needs, sizeof(Elf64_Verneed))) {
    offset = *found;
  } else {
    return fail("its version needs lie outside what it loads from the file");
  }
  std::uint64_t visits_left = file_.size() / sizeof(Elf64_Vernaux);
  const std::uint64_t count = entries_.version_need_count.value_or(UINT64_MAX);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto need = read_at<Elf64_Verneed>(file_, offset);
    if (!need || visits_left-- == 0) return fail("its version needs lie beyond its end");
    if (need->vn_version != VER_NEED_CURRENT) return fail("its version needs are of an unknown revision");
    std::string library;
    if (!read_string(need->vn_file, "version need's library name", library)) return false;
    std::uint64_t aux_offset;
    if (__builtin_add_overflow(offset, need->vn_aux, &aux_offset)) return fail("its version needs wrap around");
    for (std::uint64_t j = 0; j < need->vn_cnt; ++j) {
      const auto aux = read_at<Elf64_Vernaux>(file_, aux_offset);
      if (!aux || visits_left-- == 0) return fail("its version needs lie beyond its end");
      std::string version;
      if (!read_string(aux->vna_name, "version name", version)) return false;
      if ((aux->vna_flags & VER_FLG_WEAK) == 0) {
        if (!take_name(library, dynamic.version_needs.emplace_back().library)) return false;
        dynamic.version_needs.back().version = std::move(version);
      }
      if (aux->vna_next == 0) break;
      if (__builtin_add_overflow(aux_offset, aux->vna_next, &aux_offset)) return fail("its version needs wrap around");
    }
    if (need->vn_next == 0) break;
    if (__builtin_add_overflow(offset, need->vn_next, &offset)) return fail("its version needs wrap around");
  }
  return true;
}

// Why a file for another processor or of 32 bits is not read; empty for
// a file of an Architecture.
std::string foreign_machine(const ElfIdentity& identity) {
  switch (identity.target) {
    case ElfTarget::other_32_bit: {
      if (!identity.machine) return "a 32-bit ELF file";
      const std::string machine = elf_machine_name(*identity.machine);
      return machine.starts_with("32-bit") ? "an ELF file for " + machine : "a 32-bit ELF file for " + machine;
    }
    case ElfTarget::big_or_unknown: return "an ELF file for a big-endian or unknown processor";
    case ElfTarget::other_machine: return "an ELF file for " + elf_machine_name(*identity.machine);
    case ElfTarget::x86_64:
    case ElfTarget::aarch64:
    case ElfTarget::cut_short: break;
  }
  return {};
}

}  // namespace

DynamicEntriesReading read_dynamic_entries(Bytes file, const ElfProgram& program) {
  if (!program.dynamic_segment) return {DynamicEntries{}, {}};
  DynamicEntriesReading reading{DynamicEntries{}, {}};
  reading.why = walk_entries(file, *program.dynamic_segment,
                             [&reading](const Elf64_Dyn& entry) { return take_entry(entry, *reading.entries); });
  if (!reading.why.empty()) reading.entries.reset();
  return reading;
}

DynamicTableReading read_dynamic_table(Bytes file, const Elf64_Phdr& segment) {
  // Bounded by the segment, which lies inside the file: one entry a 16 bytes of it.
  DynamicTableReading reading;
  reading.why = walk_entries(file, segment, [&reading](const Elf64_Dyn& entry) {
    reading.entries.push_back(entry);
    return std::string();
  });
  if (!reading.why.empty()) reading.entries.clear();
  return reading;
}

bool is_program(const ElfProgram& program, const DynamicEntries& entries) {
  return program.type == ET_EXEC ||
         (program.type == ET_DYN && (program.interpreter || (entries.flags_1 & DF_1_PIE) != 0));
}

bool is_program_loader(const ElfProgram& program, const DynamicEntries& entries) {
  return program.type == ET_DYN && !is_program(program, entries) && program.entry != 0 && entries.needed.empty();
}

ElfReading read_elf_dynamic(Bytes file) {
  if (!has_elf_magic(file)) return {};
  const ElfIdentity identity = identify_elf(file);
  if (std::string machine = foreign_machine(identity); !machine.empty()) {
    return {ElfOutcome::foreign, {}, std::move(machine)};
  }
  if (identity.target == ElfTarget::cut_short) return {ElfOutcome::damaged, {}, describe(ElfProblem::header_cut_short)};
  const auto type = read_at<Elf64_Ehdr>(file, 0)->e_type;  // whole: identified as 64-bit
  ElfDynamic dynamic;
  dynamic.architecture = *architecture_of_machine(*identity.machine);  // one of them: not foreign
  dynamic.loadable = type == ET_EXEC || type == ET_DYN;
  // An object file or a core dump is never loaded: it asks nothing.
  if (!dynamic.loadable) return {ElfOutcome::read, std::move(dynamic), {}};
  const ElfProgramReading program = read_elf_program(file);
  if (program.problem != ElfProblem::none) return {ElfOutcome::damaged, {}, describe(program.problem)};
  const DynamicEntriesReading entries = read_dynamic_entries(file, program.program);
  if (!entries.entries) return {ElfOutcome::damaged, {}, entries.why};
  DynamicReader names(file, program.program, *entries.entries);
  if (!names.read_names(dynamic)) return {ElfOutcome::damaged, {}, names.why()};
  dynamic.program = is_program(program.program, *entries.entries);
  dynamic.program_loader = is_program_loader(program.program, *entries.entries);
  return {ElfOutcome::read, std::move(dynamic), {}};
}

}  // namespace torvel::pack
