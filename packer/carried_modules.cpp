/*
 * Turns the list of carried libraries into warning texts, in list order. The C library is judged
 * by its contents: its file is mapped and its raw bytes are searched for telltale strings, without
 * parsing any ELF structure. Driver dispatchers are judged by name alone, and their files are not
 * opened. Other libraries yield nothing.
 */
#include "packer/carried_modules.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "packer/locate_block.h"
#include "packer/pack_error.h"
#include "packer/tree_facts.h"

namespace torvel::pack {

namespace {

constexpr std::string_view kCLibrary = "libc.so.6";

// Libraries that load the machine's graphics or compute drivers by name.
constexpr std::string_view kDriverDispatchers[] = {
    "libGL.so.1",      "libGLX.so.0",    "libEGL.so.1",   "libGLESv2.so.2", "libOpenGL.so.0", "libvulkan.so.1",
    "libOpenCL.so.1", "libcuda.so.1",   "libva.so.2",    "libvdpau.so.1",  "libgbm.so.1",
};

// The first NUL-ended string of `bytes` that is an absolute path ending
// in `tail`, or nullopt; strings longer than a path are not taken.
std::optional<std::string> path_ending_in(std::string_view bytes, std::string_view tail) {
  constexpr size_t kLongest = 4096;
  // Trying again one byte after a rejected match lets a later string still qualify when an earlier
  // one merely contains the tail.
  for (size_t at = bytes.find(tail); at != std::string_view::npos; at = bytes.find(tail, at + 1)) {
    const size_t end = at + tail.size();
    // The tail must close its string, by a NUL or by the end of the bytes: for "/gconv",
    // "/usr/lib/gconv/x" is passed over.
    if (end < bytes.size() && bytes[end] != '\0') continue;
    // Walks back to the string's start. With "/usr/lib/gconv" at bytes 1 to 14 between NULs, the
    // tail matches at 9, the NUL before is at 0, so start is 1, end is 15 and 14 characters are
    // returned.
    const size_t before = bytes.rfind('\0', at);
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    if (end - start > kLongest || bytes[start] != '/') continue;
    return std::string(bytes.substr(start, end - start));
  }
  return std::nullopt;
}

void warn_about_c_library(const CarriedLibrary& library, std::vector<std::string>& warnings) {
  const MappedFile file(library.file);
  if (file.bytes().size() > kLargestElfRead) return;
  // This view borrows the mapping, so `file` has to stay alive until the last search below.
  const std::string_view bytes(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size());
  const std::string carried = "the carried C library " + quote_name(library.name);
  if (const auto directory = path_ending_in(bytes, "/gconv")) {
    warnings.push_back(carried + " loads character-set conversion modules (iconv) from the machine's " +
                       quote_name(*directory) +
                       ", which are built for the machine's own C library: conversions other than the built-in "
                       "UTF-8, UTF-16, UTF-32, UCS-2, UCS-4, ASCII and ISO-8859-1 may fail");
  }
  if (const auto archive = path_ending_in(bytes, "/locale-archive")) {
    warnings.push_back(carried + " reads locales from the machine's " + quote_name(*archive) +
                       ": where the machine lacks the user's locale or keeps it in another format, programs run "
                       "in the \"C\" locale");
  }
  // Any occurrence counts here, even inside a longer string, since these modules are loaded by
  // name and leave no absolute path to find.
  if (bytes.find("libnss_") != std::string_view::npos) {
    warnings.push_back(carried + " looks users, groups and hosts up in files and DNS alone: the machine's "
                       "name-service modules (libnss_*, such as systemd, sss or ldap in /etc/nsswitch.conf) are not "
                       "loaded, so users known only to a directory service are unknown");
  }
}

}  // namespace

std::vector<std::string> carried_module_warnings(const std::vector<CarriedLibrary>& carried) {
  std::vector<std::string> warnings;
  std::set<std::string> seen;
  for (const CarriedLibrary& library : carried) {
    // A repeated name is reported once, with the needed_by of its first entry.
    if (!seen.insert(library.name).second) continue;
    if (library.name == kCLibrary && library.reason != CarryReason::program_loader) {
      warn_about_c_library(library, warnings);
    } else if (std::find(std::begin(kDriverDispatchers), std::end(kDriverDispatchers), library.name) !=
               std::end(kDriverDispatchers)) {
      warnings.push_back(quote_name(library.name) + " (needed by " + quote_name(library.needed_by) +
                         ") is carried, but the graphics or compute drivers it loads by name are the machine's, "
                         "which it no longer finds: carry them with --carry, or pack without --self-contained");
    }
  }
  return warnings;
}

}  // namespace torvel::pack
