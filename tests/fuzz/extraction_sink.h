// Stand-ins for the C library calls of extraction, for a test binary linked
// with --wrap (see CMakeLists.txt): while a run is active, extraction writes
// nothing to the file system; it records what it would have written, and an
// exit of the launcher code returns to the caller of run_guarded instead of
// ending the process.
#pragma once

#include <stddef.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace extraction_sink {

struct Written {
  enum Kind { kFile, kLink } kind;
  std::string path;
  std::string content;      // files: every byte written
  std::string link_target;  // links
  int mode = -1;            // files: the mode given to fchmod, -1 when none
  size_t largest_write = 0;
};

struct Run {
  std::vector<Written> written;
  std::vector<std::string> made_directories;  // successful mkdir calls
  std::vector<std::string> directory_attempts;  // every mkdir call
  std::string out;  // what went to standard output
  std::string err;  // and to standard error
  bool exited = false;
  int exit_status = 0;
  // The run was cut off at kMaxWrittenBytes of content or kMaxEntries
  // entries, so a frame that expands to gigabytes costs no more than that.
  bool capped = false;
};

inline constexpr size_t kMaxWrittenBytes = 8u << 20;
inline constexpr size_t kMaxEntries = 20000;

// Runs body with the stand-ins active. The file system the stand-ins show
// holds the directories in `existing` and whatever body makes; paths are
// taken as plain strings, and mkdir fails while the parent is missing, so
// parents are made outwards and then in as on a real file system.
Run run_guarded(const std::function<void()>& body, const std::set<std::string>& existing);

}  // namespace extraction_sink
