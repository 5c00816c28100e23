// The keys of the directory spec language: the one list the launcher
// expands (expand_spec.cpp) and the packer holds the specs it stores to.
// A key is written "{NAME}"; its name is matched without regard to case.
#pragma once

#include <stddef.h>

enum class SpecKey : unsigned char {
  kTemp,
  kProgram,
  kProgramBase,
  kProgramDir,
  kPid,
  kHome,
  kCacheDir,
  kRuntimeDir,
  kRandom,
  kTimeUs,
  kTime,
};

struct SpecKeyName {
  const char* name;
  SpecKey key;
  // Whether it stands for an absolute directory, so that a spec beginning
  // with it names an absolute path.
  bool absolute_directory;
};

inline constexpr SpecKeyName kSpecKeys[] = {
    {"TEMP", SpecKey::kTemp, true},
    {"PROGRAM", SpecKey::kProgram, false},
    {"PROGRAM_BASE", SpecKey::kProgramBase, false},
    {"PROGRAM_DIR", SpecKey::kProgramDir, true},
    {"PID", SpecKey::kPid, false},
    {"HOME", SpecKey::kHome, true},
    {"CACHE_DIR", SpecKey::kCacheDir, true},
    {"RUNTIME_DIR", SpecKey::kRuntimeDir, true},
    {"RANDOM", SpecKey::kRandom, false},
    {"TIME_US", SpecKey::kTimeUs, false},
    {"TIME", SpecKey::kTime, false},
};

// The longest spec a launcher's path buffers could hold, their NUL aside.
inline constexpr size_t kMaxSpecLength = 4095;

constexpr char spec_key_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The key named by text[0, length), its letters in any case; null when no
// key has that name.
constexpr const SpecKeyName* find_spec_key(const char* text, size_t length) {
  for (const SpecKeyName& candidate : kSpecKeys) {
    size_t i = 0;
    while (i < length && candidate.name[i] != '\0' && spec_key_upper(text[i]) == candidate.name[i]) ++i;
    if (i == length && candidate.name[i] == '\0') return &candidate;
  }
  return nullptr;
}
