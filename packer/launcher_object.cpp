/*
 * Looks for the launcher object first where the environment variable points, then in directories
 * relative to the running executable, and throws when none of them has it.
 */
#include "packer/launcher_object.h"

#include <stdlib.h>

#include <string>
#include <system_error>
#include <vector>

#include "packer/pack_error.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

constexpr char kLauncherObjectName[] = "torvel_launcher.o";
constexpr char kLauncherObjectVariable[] = "TORVEL_PACK_LAUNCHER_OBJECT";

#ifndef TORVEL_LAUNCHER_RELATIVE_DIR
#define TORVEL_LAUNCHER_RELATIVE_DIR "../lib/torvel-onefile"
#endif

fs::path own_directory() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw_system_error("couldn't find this program's own path", error.value());
  return self.parent_path();
}

}  // namespace

fs::path find_launcher_object() {
  // An empty variable counts as unset. One that names a missing file is an error rather than a
  // reason to search on.
  if (const char* override_path = ::getenv(kLauncherObjectVariable); override_path && *override_path) {
    if (!fs::exists(override_path)) {
      throw PackError(std::string(kLauncherObjectVariable) + " names " + quote_name(override_path) +
                      ", which does not exist");
    }
    return override_path;
  }
  const fs::path here = own_directory();
  // With the default directory both candidates are the same path; a build that defines another
  // still falls back to the default. From /opt/bin that is /opt/lib/torvel-onefile.
  std::vector<fs::path> candidates = {(here / TORVEL_LAUNCHER_RELATIVE_DIR / kLauncherObjectName).lexically_normal(),
                                      (here / "../lib/torvel-onefile" / kLauncherObjectName).lexically_normal()};
  for (const fs::path& candidate : candidates) {
    if (fs::exists(candidate)) return candidate;
  }
  throw PackError("couldn't find the launcher object " + quote_name(candidates.front().native()) + "; set " +
                  kLauncherObjectVariable + " to its path");
}

}  // namespace torvel::pack
