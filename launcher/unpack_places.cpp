#include "launcher/unpack_places.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "launcher/fail.h"
#include "launcher/pack_options.h"
#include "launcher/run_directory.h"
#include "launcher/trusted_directory.h"
#include "lowlevel/bounded_string.h"
#include "lowlevel/expand_spec.h"

namespace {

constexpr const char* kBuiltInPlaces[] = {"{TEMP}", "{CACHE_DIR}/torvel-onefile/run", "{RUNTIME_DIR}", "/var/tmp",
                                          "/dev/shm"};
constexpr size_t kBuiltInPlaceCount = sizeof kBuiltInPlaces / sizeof kBuiltInPlaces[0];

// The next place of the list to look at.
int next_place;
// Why each place looked at so far was passed over, "; " between them.
constexpr size_t kReasonsCapacity = kMaxUnpackPlaces * (2 * kPathBufferSize + 256);
char reasons[kReasonsCapacity];

// The spec of place `index`, or nullptr past the list's end.
const char* place_spec(int index) {
  const PackedWords packed = xlinked_unpack_dirs();
  if (packed.length == 0) return static_cast<size_t>(index) < kBuiltInPlaceCount ? kBuiltInPlaces[index] : nullptr;
  uint16_t at = 0;
  for (int i = 0; i < index && at < packed.length; ++i) at = static_cast<uint16_t>(at + strlen(packed.text + at) + 1);
  return at < packed.length && static_cast<size_t>(index) < kMaxUnpackPlaces ? packed.text + at : nullptr;
}

bool starts_with_key(const char* spec, const char* key) { return strncasecmp(spec, key, strlen(key)) == 0; }

// The places a user names through variables of their own: made when missing.
bool is_made_when_missing(const char* spec) {
  return starts_with_key(spec, "{TEMP}") || starts_with_key(spec, "{HOME}") || starts_with_key(spec, "{CACHE_DIR}");
}

// A TMPDIR the user set, as the place: its failing the trust rule ends the run.
bool is_chosen_tmpdir(const char* spec) {
  const char* tmpdir = getenv("TMPDIR");
  return strcasecmp(spec, "{TEMP}") == 0 && tmpdir != nullptr && tmpdir[0] != '\0';
}

bool is_runtime_dir(const char* spec) { return strcasecmp(spec, "{RUNTIME_DIR}") == 0; }

// The trust rule's own findings, against what only makes a place unusable.
bool fails_trust_rule(TrustProblem problem) {
  return problem != TrustProblem::kMissing && problem != TrustProblem::kCannotMake &&
         problem != TrustProblem::kNotDirectory;
}

void add_reason(const char* place, const char* format_tail, const char* detail, int error) {
  char line[2 * kPathBufferSize + 256];
  const char* separator = reasons[0] != '\0' ? "; " : "";
  if (error != 0) {
    snprintf(line, sizeof line, "%s'%s' %s%s (%s)", separator, place, format_tail, detail, strerror(error));
  } else {
    snprintf(line, sizeof line, "%s'%s' %s%s", separator, place, format_tail, detail);
  }
  (void)str_append_bounded(reasons, line, sizeof reasons);
}

void add_walk_reason(const char* place, const TrustVerdict& verdict) {
  // "Does not exist" says all that ENOENT would.
  const int error = verdict.problem == TrustProblem::kMissing ? 0 : verdict.error;
  if (strcmp(verdict.directory, place) == 0) {
    add_reason(place, describe_trust_problem(verdict.problem), "", error);
    return;
  }
  char detail[kPathBufferSize + 128];
  snprintf(detail, sizeof detail, "'%s' %s", verdict.directory, describe_trust_problem(verdict.problem));
  add_reason(place, "is not usable: ", detail, error);
}

// Whether the place at fd (expanded as `place`, from `spec`) takes a run
// directory and lets its program run; the reason noted when not.
bool place_serves(int fd, const char* place, const char* spec) {
  struct stat status;
  if (is_runtime_dir(spec) &&
      (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 07777) != 0700)) {
    add_reason(place, "is not a directory of this user's own with mode 0700", "", 0);
    return false;
  }
  if (faccessat(fd, ".", W_OK, AT_EACCESS) != 0) {
    add_reason(place, "cannot be written into", "", errno);
    return false;
  }
  struct statvfs file_system;
  if (fstatvfs(fd, &file_system) == 0 && (file_system.f_flag & ST_NOEXEC) != 0) {
    add_reason(place, "is on a file system mounted noexec", "", 0);
    return false;
  }
  return true;
}

}  // namespace

void xchoose_unpack_place() {
  for (const char* spec; (spec = place_spec(next_place)) != nullptr;) {
    ++next_place;
    char place[kPathBufferSize];
    if (!expand_spec(place, spec, sizeof place)) {
      add_reason(spec, "names no directory here", "", 0);
      continue;
    }
    TrustVerdict verdict;
    char canonical[kPathBufferSize];
    const unsigned options = (is_made_when_missing(spec) ? kMakeMissing : 0u) |
                             (strcmp(place, kDefaultTempDirectory) == 0 ? kMakeSharedTmp : 0u);
    int fd = open_trusted_directory(place, options, canonical, &verdict);
    if (fd < 0) {
      if (is_chosen_tmpdir(spec) && fails_trust_rule(verdict.problem)) {
        fail_unsafe_directory(place, verdict.directory, describe_trust_problem(verdict.problem), verdict.error);
      }
      add_walk_reason(place, verdict);
      continue;
    }
    if (!place_serves(fd, canonical, spec)) {
      close(fd);
      continue;
    }
    xname_run_directory_below(fd, canonical);
    return;
  }
  fail_no_unpack_place(reasons);
}

void note_place_refused_program(int error) {
  // The place chosen last is the directory the run directory was named below.
  add_reason(temp_directory, "does not let the program run", "", error);
}
