/*
 * Expands a spec into the caller's buffer: plain characters are copied, and a key in braces is
 * replaced by a value from the environment, the password file, the program's path, the process id,
 * a random token or the clock. expand_into scans the spec and hands each closed key to append_key,
 * whose helpers write at the end of one shared Output; some call expand_into again for a key built
 * on another. The first failure ends the whole expansion.
 */
#include "lowlevel/expand_spec.h"

#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "lowlevel/password_file.h"
#include "lowlevel/random_token.h"
#include "lowlevel/self_path.h"
#include "lowlevel/spec_keys.h"

static int read_system_clock(struct timeval* now) { return gettimeofday(now, nullptr); }
// Both time keys read the clock through this pointer and ignore its result; they zero the timeval
// first, so a clock that fails without writing gives 0.
int (*spec_clock)(struct timeval* now) = read_system_clock;

namespace {

constexpr size_t kKeyBufferSize = 1024;
static_assert(kMaxSpecLength + 1 == kPathBufferSize, "the packer refuses specs a launcher's path buffer cannot hold");
constexpr size_t kNumberTextSize = 128;
constexpr size_t kTimeTextSize = 1024;

// The whole text in the caller's buffer; nested expansions continue at its end.
struct Output {
  char* text;
  size_t capacity;
  // Excludes the terminator and stays below capacity, which keeps the subtractions in the append
  // functions from wrapping.
  size_t length;
};

// Declared early because the cache and program keys expand other keys through it.
bool expand_into(Output& out, const char* spec);

bool append_literal(Output& out, char c) {
  // Room is needed for the character and the terminator: with capacity 4, a third character fits
  // and a fourth does not.
  if (out.capacity - out.length < 2) return false;
  out.text[out.length++] = c;
  out.text[out.length] = '\0';
  return true;
}

// The fit is measured on the value as obtained, before any trim.
bool append_value(Output& out, const char* value) {
  size_t length = strlen(value);
  if (length > out.capacity - out.length - 1) return false;
  memcpy(out.text + out.length, value, length + 1);
  out.length += length;
  return true;
}

// Lets a spec put its own slash after a key: with TMPDIR "/data/", "{TEMP}/x" gives "/data/x", and
// with "/" it gives "/x".
void trim_trailing_slashes(Output& out) {
  while (out.length > 0 && out.text[out.length - 1] == '/') out.text[--out.length] = '\0';
}

bool is_decimal(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool ends_with_bin(const char* text, size_t length) {
  // The length test comes first, so the pointer never starts before the text.
  return length > 3 && strcasecmp(text + length - 4, ".bin") == 0;
}

// A value generated once and kept in the environment, so every later
// expansion, here or in an inheriting process, yields the same text.
bool append_cached(Output& out, const char* variable, const char* generated) {
  (void)setenv(variable, generated, 1);
  return append_value(out, generated);
}

bool append_temp(Output& out) {
  const char* tmpdir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (!append_value(out, tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : kDefaultTempDirectory)) return false;
  trim_trailing_slashes(out);
  return true;
}

bool append_home(Output& out) {
  const char* home = getenv("HOME");
  // Only an unset HOME leads to the password file; an empty one is taken as it is.
  if (home == nullptr) {
    static char from_password_file[kPathBufferSize];
    if (!home_of_user(getuid(), from_password_file, sizeof from_password_file)) return false;
    home = from_password_file;
  }
  if (!append_value(out, home)) return false;
  trim_trailing_slashes(out);
  return true;
}

bool append_cache_dir(Output& out) {
  const char* cache = getenv("XDG_CACHE_HOME");
  // A relative or empty XDG_CACHE_HOME is ignored in favour of .cache below the home directory.
  if (cache != nullptr && cache[0] == '/') {
    if (!append_value(out, cache)) return false;
  } else if (!expand_into(out, "{HOME}/.cache")) {
    return false;
  }
  trim_trailing_slashes(out);
  return true;
}

// The user's runtime directory: only an absolute XDG_RUNTIME_DIR names one.
bool append_runtime_dir(Output& out) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' || !append_value(out, runtime)) return false;
  trim_trailing_slashes(out);
  return true;
}

bool append_program(Output& out) {
  const char* path = get_self_path(false);
  return path != nullptr && append_value(out, path);
}

bool append_program_base(Output& out) {
  // Only the text added from here on is tested for the suffix, so what precedes the key in the
  // spec plays no part. "/opt/app.BIN" becomes "/opt/app".
  size_t start = out.length;
  if (!expand_into(out, "{PROGRAM}")) return false;
  if (ends_with_bin(out.text + start, out.length - start)) {
    out.length -= 4;
    out.text[out.length] = '\0';
  }
  return true;
}

bool append_program_dir(Output& out) {
  size_t start = out.length;
  if (!expand_into(out, "{PROGRAM}")) return false;
  if (out.length == start) return false;
  // dirname may modify its argument and return a pointer into it, so it works on a copy that
  // outlives the rewind of the output. "/opt/app" is taken back out and "/opt" put in its place.
  char copy[kPathBufferSize + 1];
  memcpy(copy, out.text + start, out.length - start + 1);
  // dirname never yields a longer text than it was given.
  const char* directory = dirname(copy);
  out.length = start;
  out.text[start] = '\0';
  return append_value(out, directory);
}

bool append_pid(Output& out) {
  const char* parent = getenv("TORVEL_ONEFILE_PARENT");
  // An inherited value must be all digits: an empty one or "12a" fails the expansion and does not
  // fall back to this process's id.
  if (parent != nullptr) return is_decimal(parent) && append_value(out, parent);
  char text[kNumberTextSize];
  snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  return append_value(out, text);
}

bool append_random(Output& out) {
  const char* cached = getenv("TORVEL_ONEFILE_RANDOM");
  // An inherited value is used unchecked for form, even when empty; a token is made only when the
  // variable is unset.
  if (cached != nullptr) return append_value(out, cached);
  char token[kRandomTokenSize];
  make_random_token(token);
  return append_cached(out, "TORVEL_ONEFILE_RANDOM", token);
}

bool append_time_us(Output& out) {
  const char* cached = getenv("TORVEL_ONEFILE_TIME_US");
  if (cached != nullptr) return append_value(out, cached);
  struct timeval now = {};
  spec_clock(&now);
  char text[kNumberTextSize];
  // Padded to six digits, so 42 microseconds read "000042".
  snprintf(text, sizeof text, "%06ld", static_cast<long>(now.tv_usec));
  return append_cached(out, "TORVEL_ONEFILE_TIME_US", text);
}

bool append_time(Output& out) {
  const char* cached = getenv("TORVEL_ONEFILE_START");
  if (cached != nullptr) return append_value(out, cached);
  struct timeval now = {};
  spec_clock(&now);
  char text[kTimeTextSize];
  // Seconds and microseconds without padding: 5 s and 42 us read "5_42".
  snprintf(text, sizeof text, "%ld_%ld", static_cast<long>(now.tv_sec),
           static_cast<long>(now.tv_usec));
  return append_cached(out, "TORVEL_ONEFILE_START", text);
}

bool append_named_key(Output& out, SpecKey key) {
  switch (key) {
    case SpecKey::kTemp:
      return append_temp(out);
    case SpecKey::kProgram:
      return append_program(out);
    case SpecKey::kProgramBase:
      return append_program_base(out);
    case SpecKey::kProgramDir:
      return append_program_dir(out);
    case SpecKey::kPid:
      return append_pid(out);
    case SpecKey::kHome:
      return append_home(out);
    case SpecKey::kCacheDir:
      return append_cache_dir(out);
    case SpecKey::kRuntimeDir:
      return append_runtime_dir(out);
    case SpecKey::kRandom:
      return append_random(out);
    case SpecKey::kTimeUs:
      return append_time_us(out);
    case SpecKey::kTime:
      return append_time(out);
  }
  return false;
}

bool append_key(Output& out, const char* key, size_t length) {
  const SpecKeyName* named = find_spec_key(key, length);
  // An unknown key fails the whole expansion; it is not copied through as text.
  return named != nullptr && append_named_key(out, named->key);
}

// Reads keys into a 1024-byte buffer; a longer key is not stored beyond it
// and can never match.
struct KeyReader {
  char text[kKeyBufferSize];
  size_t length;
  bool open;
  bool overflowed;

  // Also runs when a brace opens inside an open key: what was collected is dropped, so "{ab{TEMP}"
  // expands as "{TEMP}" does.
  void start() {
    text[0] = '\0';
    length = 0;
    open = true;
    overflowed = false;
  }
  void add(char c) {
    // At most 1023 characters are kept, leaving one byte for the terminator; expand_into checks
    // the flag before any lookup.
    if (length + 1 >= kKeyBufferSize) {
      overflowed = true;
      return;
    }
    text[length++] = c;
    text[length] = '\0';
  }
};

bool expand_into(Output& out, const char* spec) {
  KeyReader key;
  key.open = false;
  for (const char* p = spec; *p != '\0'; ++p) {
    char c = *p;
    if (c == '{') {
      key.start();
    } else if (c == '}' && key.open) {
      key.open = false;
      if (key.overflowed || !append_key(out, key.text, key.length)) return false;
    } else if (key.open) {
      key.add(c);
    } else if (!append_literal(out, c)) {
      return false;
    }
  }
  return true;  // a key still open at the end is dropped
}

}  // namespace

bool expand_spec(char* output, const char* spec, size_t capacity) {
  if (capacity == 0) return false;
  // Terminated before anything is appended, so an empty spec succeeds with an empty text. After a
  // failure the buffer may hold part of the expansion, so callers must go by the result.
  output[0] = '\0';
  Output out = {output, capacity, 0};
  return expand_into(out, spec);
}
