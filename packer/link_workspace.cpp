/*
 * Makes a uniquely named directory and registers it and its fixed file names as temporary before
 * any of those files exist; the destructor removes and unregisters the files first, since rmdir
 * takes only an empty directory.
 */
#include "packer/link_workspace.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packer/pack_error.h"
#include "packer/temp_registry.h"

namespace torvel::pack {

namespace fs = std::filesystem;

LinkWorkspace::LinkWorkspace() {
  const char* tmpdir = ::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  std::string pattern = (fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / "torvel-pack.XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw_system_error("couldn't create a working directory like " + quote_name(pattern), errno);
  }
  directory_ = pattern;
  register_temporary_path(directory_, true);
  for (const char* name : kNames) register_temporary_path(directory_ / name);
}

LinkWorkspace::~LinkWorkspace() {
  for (const char* name : kNames) {
    ::unlink((directory_ / name).c_str());
    unregister_temporary_path(directory_ / name);
  }
  ::rmdir(directory_.c_str());
  unregister_temporary_path(directory_);
}

}  // namespace torvel::pack
