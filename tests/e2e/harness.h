// What the end-to-end suites share on top of tests/support: the test
// program (test_app.cpp) packed into launchers or put first in hand-made
// blocks, and ways to wait on and read what a run shows.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/entry_stream.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel_test {

// The test program as the build made it.
fs::path test_app_path();

// A launcher named "app" whose tree holds the test program as "bin/app",
// the main program, and the given extra files (name, content), packed with
// any further options of torvel-pack build. Each set of extra files and
// options is packed once per test process and kept until it ends.
// Throws when packing fails.
const fs::path& packed_test_app(const std::map<std::string, std::string>& extra_files = {},
                                const std::vector<std::string>& pack_options = {});

// A stream whose first record is the test program as "bin/app", for
// launchers around hand-made blocks.
EntryStream test_app_stream();

// Sets the times of path (of a link itself, not its target) seconds_ago
// into the past: a lock file this old is one the leftover scan may take.
void make_old(const fs::path& path, int seconds_ago = 120);

// A leftover as a killed run leaves it: a tree and, with_lock, a lock file
// nobody holds, old enough for the scan to reclaim unless old is false.
void plant_leftover(const fs::path& tmpdir, const std::string& name, bool with_lock = true, bool old = true);

// Whether the launcher is blocked in the loop that waits for its program
// (rt_sigtimedwait), its sweeps done.
bool is_waiting_for_child(pid_t pid);
// Polls a condition every millisecond until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, double timeout_seconds = 20);

// The directory the program ran in, from the "exe=" line the print mode writes.
std::string program_directory(const std::string& print_output);

// The names in a cache root, sorted, but for the files caching launchers
// keep there to note when each copy was last used (".<copy>.used") and
// when they last pruned unused copies (".torvel-onefile-pruned"): the
// copies and whatever runs left beside them. Empty when there is no root.
std::vector<std::string> cache_root_entries(const fs::path& root);

}  // namespace torvel_test
