// expand_spec over arbitrary specs, environments and capacities: the
// output never exceeds capacity - 1 characters, is always terminated inside
// the buffer, and a second expansion in the environment the first left
// behind gives the same text.
//
// Input: capacity (two bytes, 1 to 4608), a byte saying which variables
// are set, then NUL-separated texts: the spec and the values of the
// variables below, in this order.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lowlevel/expand_spec.h"

namespace {

constexpr const char* kVariables[] = {
    "TMPDIR", "HOME", "XDG_CACHE_HOME", "TORVEL_ONEFILE_PARENT",
    "TORVEL_ONEFILE_TIME_US", "TORVEL_ONEFILE_RANDOM", "TORVEL_ONEFILE_START",
};
constexpr size_t kVariableCount = sizeof kVariables / sizeof kVariables[0];
constexpr size_t kMaxCapacity = 4608;

[[noreturn]] void violation(const char* what, const std::string& spec) {
  fprintf(stderr, "expand_spec_fuzz: %s (spec '%s')\n", what, spec.c_str());
  abort();
}

struct Result {
  bool expanded;
  std::string text;
};

// The buffer is exactly capacity bytes on the heap, so a write past its
// end is caught by the address sanitizer.
Result expand(const std::string& spec, size_t capacity) {
  std::vector<char> buffer(capacity, '\x7f');
  bool expanded = expand_spec(buffer.data(), spec.c_str(), capacity);
  const void* end = memchr(buffer.data(), '\0', capacity);
  if (end == nullptr) violation("output not terminated", spec);
  std::string text(buffer.data());
  if (text.size() > capacity - 1) violation("output longer than capacity - 1", spec);
  return {expanded, text};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t capacity = 1 + (data[0] | data[1] << 8) % kMaxCapacity;
  uint8_t set_mask = data[2];
  std::vector<std::string> texts(1);
  for (size_t i = 3; i < size; ++i) {
    if (data[i] == '\0') texts.emplace_back();
    else texts.back().push_back(static_cast<char>(data[i]));
  }
  texts.resize(1 + kVariableCount);
  const std::string& spec = texts[0];
  for (size_t i = 0; i < kVariableCount; ++i) {
    if (set_mask & (1u << i)) setenv(kVariables[i], texts[1 + i].c_str(), 1);
    else unsetenv(kVariables[i]);
  }

  Result first = expand(spec, capacity);
  // Generated values are in the environment now: the same text again.
  Result second = expand(spec, capacity);
  if (first.expanded != second.expanded || (first.expanded && first.text != second.text)) {
    violation("a second expansion differs", spec);
  }
  // Without keys the spec is its own expansion, as far as it fits.
  if (spec.find('{') == std::string::npos) {
    bool fits = spec.size() <= capacity - 1;
    if (first.expanded != fits) violation("a plain spec's fit", spec);
    if (spec.compare(0, first.text.size(), first.text) != 0 || (fits && first.text != spec)) {
      violation("a plain spec changed", spec);
    }
  }
  return 0;
}
