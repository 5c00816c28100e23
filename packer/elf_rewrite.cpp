#include "packer/elf_rewrite.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "packer/elf_dynamic.h"
#include "packer/elf_program.h"
#include "packer/read_at.h"
#include "payload/rooms_record.h"

namespace torvel::pack {

namespace {

// Where the new segment starts in the file: a page of the smallest size
// any of the architectures maps by. Its address agrees with that offset
// modulo the segment's alignment (segment_alignment).
constexpr std::uint64_t kFilePageSize = 4096;
constexpr std::uint64_t kEntryAlignment = alignof(Elf64_Dyn);
// Where user space ends on every architecture read (47-bit addresses on
// x86-64, 48-bit and more on AArch64): no segment of a program reaches
// past it.
constexpr std::uint64_t kUserSpaceEnd = std::uint64_t{1} << 47;

// `value` rounded up to a multiple of `alignment` (a power of two); nothing
// when that wraps around.
std::optional<std::uint64_t> round_up(std::uint64_t value, std::uint64_t alignment) {
  std::uint64_t sum;
  if (__builtin_add_overflow(value, alignment - 1, &sum)) return std::nullopt;
  return sum & ~(alignment - 1);
}

bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The run path elements of `text`, as the loader splits them.
bool has_element(std::string_view text, std::string_view element) {
  for (size_t start = 0;;) {
    const size_t end = std::min(text.find(':', start), text.size());
    if (text.substr(start, end - start) == element) return true;
    if (end == text.size()) return false;
    start = end + 1;
  }
}

// Where the old parts lay and where their copies go, for the section
// headers that name them.
struct Moved {
  std::uint64_t old_offset = 0;
  std::uint64_t old_address = 0;
  std::uint64_t old_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// The dynamic entry kinds the rewrite changes: with two of one, which the
// loader takes is a matter of its reading order, so such a file is refused.
constexpr std::int64_t kChangedTags[] = {DT_STRTAB, DT_STRSZ, DT_RPATH, DT_RUNPATH, DT_FLAGS_1};

std::string tag_name(std::int64_t tag) {
  switch (tag) {
    case DT_STRTAB: return "DT_STRTAB";
    case DT_STRSZ: return "DT_STRSZ";
    case DT_RPATH: return "DT_RPATH";
    case DT_RUNPATH: return "DT_RUNPATH";
    case DT_FLAGS_1: return "DT_FLAGS_1";
    default: return "tag " + std::to_string(tag);
  }
}

// One rewrite of one file. Every step returns false once it has refused,
// and the first refusal is why the file was not rewritten.
class Rewriter {
 public:
  Rewriter(Bytes file, const ElfRewriteRequest& request) : file_(file), request_(request) {}

  std::optional<RewrittenElf> rewrite();
  std::string why() { return std::move(why_); }

 private:
  bool refuse(std::string why);
  bool check_request();
  bool read_file();
  bool check_loads();
  bool choose_note();
  bool read_dynamic();
  void plan_run_path();
  bool lay_out();
  RewrittenElf write() const;
  void write_headers(std::vector<std::byte>& bytes) const;
  void mend_sections(std::vector<std::byte>& bytes) const;
  std::vector<Elf64_Dyn> new_dynamic_entries() const;

  Bytes file_;
  const ElfRewriteRequest& request_;
  std::string why_;

  ElfProgram program_;
  ElfDynamic dynamic_;
  std::vector<Elf64_Dyn> entries_;
  std::uint64_t loads_end_ = 0;  // the highest address any PT_LOAD reaches
  // The new segment's alignment: the object's largest PT_LOAD alignment,
  // at least its architecture's largest page. An object linked for larger
  // pages than this machine's keeps working on a kernel that uses them.
  std::uint64_t segment_alignment_ = 0;
  std::uint64_t note_index_ = 0;
  std::uint64_t strings_offset_ = 0;
  std::uint64_t strings_size_ = 0;

  // The run path entry written: DT_RUNPATH or DT_RPATH, its new text when it
  // changes, and whether the object had one.
  std::int64_t run_path_tag_ = DT_RPATH;
  std::optional<std::string> run_path_text_;
  bool had_run_path_entry_ = false;
  bool had_flags_1_ = false;

  // The new segment: where it lies in the file and in memory, its parts as
  // offsets from its start.
  std::uint64_t segment_offset_ = 0;
  std::uint64_t segment_address_ = 0;
  std::uint64_t segment_size_ = 0;
  std::uint64_t room_size_ = 0;
  std::uint64_t new_strings_at_ = 0;
  std::uint64_t new_strings_size_ = 0;
  std::uint64_t new_dynamic_at_ = 0;
  std::uint64_t new_dynamic_size_ = 0;
};

bool Rewriter::refuse(std::string why) {
  if (why_.empty()) why_ = std::move(why);
  return false;
}

bool Rewriter::check_request() {
  const std::string& path = request_.carried_run_path;
  if (path.empty()) return refuse("the carried directory's run path is empty");
  if (path.find(':') != std::string::npos || path.find('\0') != std::string::npos) {
    return refuse("the carried directory's run path holds a ':' or a NUL, which would split it");
  }
  return true;
}

bool Rewriter::read_file() {
  ElfReading reading = read_elf_dynamic(file_);
  switch (reading.outcome) {
    case ElfOutcome::not_elf: return refuse("it is not an ELF file");
    case ElfOutcome::foreign: return refuse("it is " + reading.why);
    case ElfOutcome::damaged: return refuse("it could not be read: " + reading.why);
    case ElfOutcome::read: break;
  }
  dynamic_ = std::move(reading.dynamic);
  if (!dynamic_.loadable) return refuse("it is neither a program nor a shared library");
  if (dynamic_.program_loader) return refuse("it is a program loader, which takes no run path");
  ElfProgramReading program = read_elf_program(file_);  // read without a problem above
  program_ = std::move(program.program);
  if (!program_.dynamic_segment) return refuse("it has no dynamic section: a static program needs no loader");
  return true;
}

// The loaded segments as the kernel and the loader require them, so that
// one more after them is mapped where it is meant to be: inside the file,
// in ascending order without overlap, each offset congruent to its address.
bool Rewriter::check_loads() {
  bool any = false;
  for (const Elf64_Phdr& header : program_.headers) {
    if (header.p_type != PT_LOAD) continue;
    if (header.p_offset > file_.size() || header.p_filesz > file_.size() - header.p_offset) {
      return refuse("a loaded segment lies beyond its end");
    }
    if (header.p_filesz > header.p_memsz) return refuse("a loaded segment holds more of the file than of memory");
    std::uint64_t end;
    if (__builtin_add_overflow(header.p_vaddr, header.p_memsz, &end) || end > kUserSpaceEnd) {
      return refuse("a loaded segment reaches past the address space");
    }
    if (header.p_align > 1 &&
        (!is_power_of_two(header.p_align) || (header.p_vaddr - header.p_offset) % header.p_align != 0)) {
      return refuse("a loaded segment's offset and address are not aligned alike");
    }
    if (any && header.p_vaddr < loads_end_) return refuse("its loaded segments overlap or are out of order");
    loads_end_ = end;
    segment_alignment_ = std::max(segment_alignment_, header.p_align);
    any = true;
  }
  if (!any) return refuse("it has no loaded segment");
  segment_alignment_ = std::max(segment_alignment_, facts_of(dynamic_.architecture).page_size);
  return true;
}

// The note header to convert: one after every PT_LOAD header, so the new
// PT_LOAD keeps the loaded segments in ascending order, and the kernel and
// the loader, which size a mapping from the first and last PT_LOAD, see it
// last. A note that also holds the GNU properties is taken only when no
// other is there: PT_GNU_PROPERTY still names those.
bool Rewriter::choose_note() {
  const auto& headers = program_.headers;
  std::uint64_t first_after_loads = 0;
  for (std::uint64_t i = 0; i < headers.size(); ++i) {
    if (headers[i].p_type == PT_LOAD) first_after_loads = i + 1;
  }
  std::optional<Elf64_Phdr> properties;
  for (const Elf64_Phdr& header : headers) {
    if (header.p_type == PT_GNU_PROPERTY) properties = header;
  }
  auto holds_properties = [&properties](const Elf64_Phdr& note) {
    return properties && properties->p_offset >= note.p_offset && properties->p_offset - note.p_offset < note.p_filesz;
  };
  std::optional<std::uint64_t> any_note;
  std::optional<std::uint64_t> plain_note;
  for (std::uint64_t i = first_after_loads; i < headers.size(); ++i) {
    if (headers[i].p_type != PT_NOTE) continue;
    any_note = i;
    if (!holds_properties(headers[i])) plain_note = i;
  }
  if (!any_note) return refuse("it has no note header (PT_NOTE) after its loaded segments to make room with");
  note_index_ = plain_note.value_or(*any_note);
  return true;
}

bool Rewriter::read_dynamic() {
  DynamicTableReading table = read_dynamic_table(file_, *program_.dynamic_segment);
  if (!table.why.empty()) return refuse("its dynamic section could not be read: " + table.why);
  entries_ = std::move(table.entries);
  std::optional<std::uint64_t> strings_address;
  std::optional<std::uint64_t> strings_size;
  for (const std::int64_t tag : kChangedTags) {
    const auto count =
        std::count_if(entries_.begin(), entries_.end(), [tag](const Elf64_Dyn& e) { return e.d_tag == tag; });
    if (count > 1) return refuse("its dynamic section has more than one " + tag_name(tag));
  }
  for (const Elf64_Dyn& entry : entries_) {
    if (entry.d_tag == DT_STRTAB) strings_address = entry.d_un.d_ptr;
    if (entry.d_tag == DT_STRSZ) strings_size = entry.d_un.d_val;
    if (entry.d_tag == DT_FLAGS_1) had_flags_1_ = true;
  }
  if (!strings_address || !strings_size)
    return refuse("its dynamic section names no string table (DT_STRTAB, DT_STRSZ)");
  const auto offset = file_offset(program_, file_, *strings_address, *strings_size);
  if (!offset) return refuse("its string table lies outside what it loads from the file");
  strings_offset_ = *offset;
  strings_size_ = *strings_size;
  return true;
}

void Rewriter::plan_run_path() {
  const std::string& carried = request_.carried_run_path;
  const std::optional<std::string>& own = dynamic_.runpath ? dynamic_.runpath : dynamic_.rpath;
  run_path_tag_ = dynamic_.runpath ? DT_RUNPATH : DT_RPATH;
  had_run_path_entry_ = own.has_value();
  if (!own) {
    run_path_text_ = carried;
  } else if (!has_element(*own, carried)) {
    run_path_text_ = *own + ":" + carried;
  }
}

bool Rewriter::lay_out() {
  room_size_ = program_.interpreter ? kInterpreterRoom : 0;
  const std::uint64_t added = run_path_text_ ? run_path_text_->size() + 1 : 0;  // bounded by the file's own strings
  if (__builtin_add_overflow(strings_size_, added, &new_strings_size_)) return refuse("its string table is too large");
  new_strings_at_ = room_size_;
  std::uint64_t strings_end;
  if (__builtin_add_overflow(new_strings_at_, new_strings_size_, &strings_end)) {
    return refuse("its string table is too large");
  }
  new_dynamic_at_ = *round_up(strings_end, kEntryAlignment);  // far below wrap-around: bounded by the file
  new_dynamic_size_ = new_dynamic_entries().size() * sizeof(Elf64_Dyn);
  segment_size_ = new_dynamic_at_ + new_dynamic_size_;

  // The address past every loaded segment on a boundary of the alignment,
  // then as far into it as the offset lies into its own: the two agree.
  const auto offset = round_up(file_.size(), kFilePageSize);
  const auto address = round_up(loads_end_, segment_alignment_);
  if (!offset || !address) return refuse("it leaves no room for another segment");
  segment_offset_ = *offset;
  if (__builtin_add_overflow(*address, segment_offset_ % segment_alignment_, &segment_address_)) {
    return refuse("it leaves no room for another segment in the address space");
  }
  std::uint64_t end;
  if (__builtin_add_overflow(segment_address_, segment_size_, &end) || end > kUserSpaceEnd) {
    return refuse("it leaves no room for another segment in the address space");
  }
  if (__builtin_add_overflow(segment_offset_, segment_size_, &end)) return refuse("it is too large to grow");
  return true;
}

std::vector<Elf64_Dyn> Rewriter::new_dynamic_entries() const {
  const std::uint64_t strings_address = segment_address_ + new_strings_at_;
  std::vector<Elf64_Dyn> entries;
  entries.reserve(entries_.size() + 3);
  for (Elf64_Dyn entry : entries_) {
    switch (entry.d_tag) {
      case DT_STRTAB: entry.d_un.d_ptr = strings_address; break;
      case DT_STRSZ: entry.d_un.d_val = new_strings_size_; break;
      case DT_FLAGS_1: entry.d_un.d_val |= DF_1_NODEFLIB; break;
      default:
        if (entry.d_tag == run_path_tag_ && run_path_text_) entry.d_un.d_val = strings_size_;
        break;
    }
    entries.push_back(entry);
  }
  if (!had_run_path_entry_) entries.push_back({run_path_tag_, {strings_size_}});
  if (!had_flags_1_) entries.push_back({DT_FLAGS_1, {DF_1_NODEFLIB}});
  entries.push_back({DT_NULL, {0}});
  return entries;
}

RewrittenElf Rewriter::write() const {
  RewrittenElf rewritten;
  std::vector<std::byte>& bytes = rewritten.bytes;
  bytes.assign(file_.begin(), file_.end());
  bytes.resize(segment_offset_ + segment_size_);  // zeros between the old end and the segment
  std::byte* segment = bytes.data() + segment_offset_;
  if (program_.interpreter) {
    std::memcpy(segment, program_.interpreter->data(), program_.interpreter->size());
    rewritten.interpreter_room = InterpreterRoom{segment_offset_, room_size_};
  }
  std::memcpy(segment + new_strings_at_, file_.data() + strings_offset_, strings_size_);
  if (run_path_text_) {
    std::memcpy(segment + new_strings_at_ + strings_size_, run_path_text_->data(), run_path_text_->size());
  }
  const std::vector<Elf64_Dyn> entries = new_dynamic_entries();
  std::memcpy(segment + new_dynamic_at_, entries.data(), entries.size() * sizeof(Elf64_Dyn));
  write_headers(bytes);
  mend_sections(bytes);
  return rewritten;
}

void Rewriter::write_headers(std::vector<std::byte>& bytes) const {
  const auto header = *read_at<Elf64_Ehdr>(file_, 0);  // read whole by read_elf_program
  auto put = [&bytes, &header](std::uint64_t index, const Elf64_Phdr& segment) {
    std::memcpy(bytes.data() + header.e_phoff + index * sizeof(Elf64_Phdr), &segment, sizeof segment);
  };
  put(note_index_, Elf64_Phdr{PT_LOAD, PF_R | PF_W, segment_offset_, segment_address_, segment_address_, segment_size_,
                              segment_size_, segment_alignment_});
  for (std::uint64_t i = 0; i < program_.headers.size(); ++i) {
    Elf64_Phdr segment = program_.headers[i];
    if (segment.p_type == PT_INTERP && room_size_ != 0) {
      segment.p_offset = segment_offset_;
      segment.p_vaddr = segment.p_paddr = segment_address_;
      segment.p_filesz = segment.p_memsz = room_size_;
      put(i, segment);
    } else if (segment.p_type == PT_DYNAMIC) {
      segment.p_offset = segment_offset_ + new_dynamic_at_;
      segment.p_vaddr = segment.p_paddr = segment_address_ + new_dynamic_at_;
      segment.p_filesz = segment.p_memsz = new_dynamic_size_;
      segment.p_flags = PF_R | PF_W;
      segment.p_align = kEntryAlignment;
      put(i, segment);
    }
  }
}

// The section headers of .interp, .dynstr and .dynamic, found by where the
// old parts lay, made to name the new ones, so tools that read sections see
// what the loader sees. A table that is absent or does not lie inside the
// file is left as it is: nothing that runs the file reads it.
void Rewriter::mend_sections(std::vector<std::byte>& bytes) const {
  const auto header = *read_at<Elf64_Ehdr>(file_, 0);
  if (header.e_shnum == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) return;
  if (header.e_shoff > file_.size() || (file_.size() - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum) return;
  std::vector<std::pair<std::uint32_t, Moved>> moves;
  if (const auto& interp = std::find_if(program_.headers.begin(), program_.headers.end(),
                                        [](const Elf64_Phdr& h) { return h.p_type == PT_INTERP; });
      interp != program_.headers.end() && room_size_ != 0) {
    moves.push_back(
        {SHT_PROGBITS,
         {interp->p_offset, interp->p_vaddr, interp->p_filesz, segment_offset_, segment_address_, room_size_}});
  }
  for (const Elf64_Dyn& entry : entries_) {
    if (entry.d_tag != DT_STRTAB) continue;
    moves.push_back({SHT_STRTAB,
                     {strings_offset_, entry.d_un.d_ptr, strings_size_, segment_offset_ + new_strings_at_,
                      segment_address_ + new_strings_at_, new_strings_size_}});
  }
  const Elf64_Phdr& dynamic = *program_.dynamic_segment;
  moves.push_back({SHT_DYNAMIC,
                   {dynamic.p_offset, dynamic.p_vaddr, dynamic.p_filesz, segment_offset_ + new_dynamic_at_,
                    segment_address_ + new_dynamic_at_, new_dynamic_size_}});
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    const std::uint64_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
    Elf64_Shdr section = *read_at<Elf64_Shdr>(file_, at);  // inside the table checked above
    for (const auto& [type, move] : moves) {
      if (section.sh_type != type || section.sh_offset != move.old_offset || section.sh_addr != move.old_address)
        continue;
      section.sh_offset = move.offset;
      section.sh_addr = move.address;
      section.sh_size = move.size;
      std::memcpy(bytes.data() + at, &section, sizeof section);
      break;
    }
  }
}

std::optional<RewrittenElf> Rewriter::rewrite() {
  if (!check_request() || !read_file() || !check_loads() || !choose_note() || !read_dynamic()) return std::nullopt;
  plan_run_path();
  if (!lay_out()) return std::nullopt;
  return write();
}

}  // namespace

ElfRewriteOutcome rewrite_elf(Bytes file, const ElfRewriteRequest& request) {
  Rewriter rewriter(file, request);
  std::optional<RewrittenElf> rewritten = rewriter.rewrite();
  if (!rewritten) return {std::nullopt, rewriter.why()};
  return {std::move(rewritten), {}};
}

// The room is filled by the rule the launcher fills a loader room by, so a
// file filled here holds the bytes an unpacked one would.
bool fill_interpreter_room(std::span<std::byte> file, const InterpreterRoom& room, std::string_view path) {
  const Room as_room{.entry = 0, .offset = room.offset, .size = room.size};
  if (!room_inside_content(as_room, file.size())) return false;
  if (path.empty() || path.find('\0') != std::string_view::npos || !path_fits_room(path.size(), room.size)) {
    return false;
  }
  fill_room_in_chunk(reinterpret_cast<unsigned char*>(file.data()), 0, file.size(), as_room, path.data(), path.size());
  return true;
}

}  // namespace torvel::pack
