// Link-time seams around the C library calls of extraction. The test
// binary that compiles syscall_seams.cpp links with
//   -Wl,--wrap=access,--wrap=mkdir,--wrap=open,--wrap=write,--wrap=close,
//   --wrap=fchmod,--wrap=fstat,--wrap=strdup
// so the launcher code's calls pass through here: they are recorded while
// recording is on, and made to fail on request. Use them in a child
// process only; the state is process-global.
#pragma once

#include <string>
#include <vector>

namespace torvel_test::seams {

// From now on, record each call as one line: "access a/b fails",
// "mkdir a ok", "write 32768", "fstat", "fchmod 0745", "close". Writes and
// closes count only for files opened with O_TRUNC, as extraction opens
// them. Paths below root
// are shown relative to it ("." for root itself).
void start_recording(const std::string& root);
void stop_recording();
const std::vector<std::string>& recorded_calls();

// The next `count` calls fail with `error` (mkdir: makes nothing; write:
// writes nothing; close: closes the file, then reports the error; strdup:
// returns null without allocating).
struct Fault {
  int count = 0;
  int error = 0;
  int after = 0;  // calls that succeed before the first failure
};
extern Fault fstat_fault;
extern Fault fchmod_fault;
extern Fault write_fault;
extern Fault close_fault;
extern Fault strdup_fault;
extern Fault mkdir_fault;

}  // namespace torvel_test::seams
