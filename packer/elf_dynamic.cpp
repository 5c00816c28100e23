#include "packer/elf_dynamic.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

#include "packer/main_program.h"
#include "packer/read_at.h"

namespace torvel::pack {

namespace {

// The longest program interpreter the kernel takes (PATH_MAX).
constexpr std::uint64_t kLongestInterpreter = 4096;
// All the names one file may hand out together, each counted with what
// holding it costs: real files use a few KiB, and a damaged one pointing
// a million entries at one string must not make the packer hold a million
// copies.
constexpr std::uint64_t kNameBytesBudget = std::uint64_t{1} << 20;
constexpr std::uint64_t kNameCost = sizeof(std::string);

std::string too_many_names() {
  return "its names add up to more than " + std::to_string(kNameBytesBudget) + " bytes";
}

// The file part of a PT_LOAD segment: where the loader maps file bytes.
struct LoadedRange {
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// What the dynamic segment names, before its strings are read. The last
// entry of a kind counts, as it does for the loader; DT_NEEDED adds up.
struct DynamicEntries {
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> soname;
  std::optional<std::uint64_t> rpath;
  std::optional<std::uint64_t> runpath;
  std::optional<std::uint64_t> string_table;
  std::optional<std::uint64_t> string_table_size;
  std::optional<std::uint64_t> version_needs;
  std::optional<std::uint64_t> version_need_count;
  std::uint64_t flags_1 = 0;
};

// One reading of one file. Every step returns false once it has failed,
// and the first failure is why the file could not be read.
class DynamicReader {
 public:
  explicit DynamicReader(Bytes file) : file_(file) {}

  ElfReading read();

 private:
  bool fail(std::string why);
  bool read_segments(const Elf64_Ehdr& header);
  bool read_interpreter(const Elf64_Phdr& segment);
  bool read_dynamic_entries(const Elf64_Phdr& segment);
  std::optional<std::uint64_t> file_offset(std::uint64_t address, std::uint64_t size) const;
  bool locate_string_table();
  bool take_name(std::string_view name, std::string& into);
  bool read_string(std::uint64_t offset, const std::string& what, std::string& into);
  bool read_names();
  bool read_version_needs();

  Bytes file_;
  std::string why_;
  std::vector<LoadedRange> loads_;
  std::optional<Elf64_Phdr> interpreter_segment_;
  std::optional<Elf64_Phdr> dynamic_segment_;
  DynamicEntries entries_;
  std::uint64_t strings_offset_ = 0;
  std::uint64_t strings_size_ = 0;
  std::uint64_t name_bytes_left_ = kNameBytesBudget;
  ElfDynamic dynamic_;
};

bool DynamicReader::fail(std::string why) {
  if (why_.empty()) why_ = std::move(why);
  return false;
}

bool DynamicReader::read_segments(const Elf64_Ehdr& header) {
  if (header.e_phnum == PN_XNUM) return fail("its program headers are counted in its first section header");
  if (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf64_Phdr)) {
    return fail("its program headers are of an unexpected size");
  }
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = read_at<Elf64_Phdr>(file_, header.e_phoff, i * sizeof(Elf64_Phdr));
    if (!segment) return fail("its program headers lie beyond its end");
    if (segment->p_type == PT_LOAD) loads_.push_back({segment->p_vaddr, segment->p_offset, segment->p_filesz});
    // The kernel takes the first interpreter; the first dynamic segment is
    // taken alike, as a file with two is damaged either way.
    if (segment->p_type == PT_INTERP && !interpreter_segment_) interpreter_segment_ = segment;
    if (segment->p_type == PT_DYNAMIC && !dynamic_segment_) dynamic_segment_ = segment;
  }
  return true;
}

bool DynamicReader::read_interpreter(const Elf64_Phdr& segment) {
  if (segment.p_offset > file_.size() || segment.p_filesz > file_.size() - segment.p_offset) {
    return fail("its program interpreter's name lies beyond its end");
  }
  if (segment.p_filesz > kLongestInterpreter) return fail("its program interpreter's name is longer than the kernel takes");
  const char* start = reinterpret_cast<const char*>(file_.data() + segment.p_offset);
  const void* end = std::memchr(start, '\0', segment.p_filesz);
  if (end == nullptr) return fail("its program interpreter's name is not ended");
  return take_name({start, static_cast<size_t>(static_cast<const char*>(end) - start)}, dynamic_.interpreter);
}

bool DynamicReader::read_dynamic_entries(const Elf64_Phdr& segment) {
  if (segment.p_offset > file_.size() || segment.p_filesz > file_.size() - segment.p_offset) {
    return fail("its dynamic segment lies beyond its end");
  }
  for (std::uint64_t at = 0;; at += sizeof(Elf64_Dyn)) {
    if (segment.p_filesz - at < sizeof(Elf64_Dyn)) return fail("its dynamic segment does not end with DT_NULL");
    const Elf64_Dyn entry = *read_at<Elf64_Dyn>(file_, segment.p_offset, at);  // inside the range checked above
    const std::uint64_t value = entry.d_un.d_val;
    switch (entry.d_tag) {
      case DT_NULL: return true;
      case DT_NEEDED:
        if (entries_.needed.size() == kNameBytesBudget / kNameCost) return fail(too_many_names());
        entries_.needed.push_back(value);
        break;
      case DT_SONAME: entries_.soname = value; break;
      case DT_RPATH: entries_.rpath = value; break;
      case DT_RUNPATH: entries_.runpath = value; break;
      case DT_STRTAB: entries_.string_table = value; break;
      case DT_STRSZ: entries_.string_table_size = value; break;
      case DT_VERNEED: entries_.version_needs = value; break;
      case DT_VERNEEDNUM: entries_.version_need_count = value; break;
      case DT_FLAGS_1: entries_.flags_1 = value; break;
      default: break;
    }
  }
}

// Where `size` bytes at `address` lie in the file: inside the file part of
// one PT_LOAD segment, and inside the file.
std::optional<std::uint64_t> DynamicReader::file_offset(std::uint64_t address, std::uint64_t size) const {
  for (const LoadedRange& load : loads_) {
    if (address < load.address) continue;
    const std::uint64_t into = address - load.address;
    if (into > load.size || size > load.size - into) continue;
    std::uint64_t offset;
    if (__builtin_add_overflow(load.offset, into, &offset)) return std::nullopt;
    if (offset > file_.size() || size > file_.size() - offset) return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

bool DynamicReader::locate_string_table() {
  if (!entries_.string_table) return fail("its dynamic segment names strings but no string table (DT_STRTAB)");
  if (!entries_.string_table_size) return fail("its dynamic segment gives no size for its string table (DT_STRSZ)");
  const auto offset = file_offset(*entries_.string_table, *entries_.string_table_size);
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

bool DynamicReader::read_names() {
  const bool any = !entries_.needed.empty() || entries_.soname || entries_.rpath || entries_.runpath ||
                   entries_.version_needs;
  if (!any) return true;
  if (!locate_string_table()) return false;
  for (const std::uint64_t offset : entries_.needed) {
    if (!read_string(offset, "DT_NEEDED name", dynamic_.needed.emplace_back())) return false;
  }
  if (entries_.soname && !read_string(*entries_.soname, "DT_SONAME", dynamic_.soname)) return false;
  if (entries_.rpath && !read_string(*entries_.rpath, "DT_RPATH", dynamic_.rpath.emplace())) return false;
  if (entries_.runpath && !read_string(*entries_.runpath, "DT_RUNPATH", dynamic_.runpath.emplace())) return false;
  return !entries_.version_needs || read_version_needs();
}

// The chain of Elf64_Verneed entries, each with its chain of Elf64_Vernaux.
// A chain ends at a zero step or after the count given (DT_VERNEEDNUM,
// vn_cnt). Steps only go forward, but two chains may share entries: every
// entry visited is paid for out of what the file could hold.
bool DynamicReader::read_version_needs() {
  std::uint64_t offset;
  if (const auto found = file_offset(*entries_.version_needs, sizeof(Elf64_Verneed))) {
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
        if (!take_name(library, dynamic_.version_needs.emplace_back().library)) return false;
        dynamic_.version_needs.back().version = std::move(version);
      }
      if (aux->vna_next == 0) break;
      if (__builtin_add_overflow(aux_offset, aux->vna_next, &aux_offset)) return fail("its version needs wrap around");
    }
    if (need->vn_next == 0) break;
    if (__builtin_add_overflow(offset, need->vn_next, &offset)) return fail("its version needs wrap around");
  }
  return true;
}

std::string foreign_machine(Bytes file) {
  const auto elf_class = read_at<unsigned char>(file, EI_CLASS);
  const auto data = read_at<unsigned char>(file, EI_DATA);
  if (elf_class == ELFCLASS32 && data == ELFDATA2LSB) {
    const auto header = read_at<Elf32_Ehdr>(file, 0);
    if (!header) return "a 32-bit ELF file";
    const std::string machine = elf_machine_name(header->e_machine);
    return machine.starts_with("32-bit") ? "an ELF file for " + machine : "a 32-bit ELF file for " + machine;
  }
  if (elf_class != ELFCLASS64 || data != ELFDATA2LSB) return "an ELF file for a big-endian or unknown processor";
  const auto header = read_at<Elf64_Ehdr>(file, 0);
  if (header && header->e_machine != EM_X86_64) return "an ELF file for " + elf_machine_name(header->e_machine);
  return {};
}

ElfReading DynamicReader::read() {
  if (!has_elf_magic(file_)) return {};
  if (std::string machine = foreign_machine(file_); !machine.empty()) {
    return {ElfOutcome::foreign, {}, std::move(machine)};
  }
  const auto header = read_at<Elf64_Ehdr>(file_, 0);
  if (!header) return {ElfOutcome::damaged, {}, "its header is cut short"};
  dynamic_.loadable = header->e_type == ET_EXEC || header->e_type == ET_DYN;
  // An object file or a core dump is never loaded: it asks nothing.
  if (!dynamic_.loadable) return {ElfOutcome::read, std::move(dynamic_), {}};
  const bool sound = read_segments(*header) && (!interpreter_segment_ || read_interpreter(*interpreter_segment_)) &&
                     (!dynamic_segment_ || read_dynamic_entries(*dynamic_segment_)) && read_names();
  if (!sound) return {ElfOutcome::damaged, {}, std::move(why_)};
  dynamic_.program = header->e_type == ET_EXEC || interpreter_segment_ || (entries_.flags_1 & DF_1_PIE) != 0;
  return {ElfOutcome::read, std::move(dynamic_), {}};
}

}  // namespace

bool has_elf_magic(Bytes head) { return head.size() >= SELFMAG && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0; }

ElfReading read_elf_dynamic(Bytes file) { return DynamicReader(file).read(); }

}  // namespace torvel::pack
