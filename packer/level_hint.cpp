#include "packer/level_hint.h"

#include <fmt/core.h>

#include <cmath>

#include "packer/progress.h"

namespace torvel::pack {

namespace {

// A pack projected to take less is left alone.
constexpr double kLongPackSeconds = 180;

// bench/levels.py on a 256 MiB tree of shared libraries and data: time and
// block size relative to the default level.
struct MeasuredLevel {
  int level;
  double time;
  double size;
};
constexpr MeasuredLevel kMeasured[] = {
    {1, 0.011, 1.421}, {3, 0.015, 1.249},  {6, 0.032, 1.153},  {9, 0.053, 1.125}, {12, 0.094, 1.116},
    {15, 0.371, 1.110}, {18, 1.000, 1.000}, {19, 1.102, 0.999}, {22, 2.345, 0.997},
};
// The lower levels a hint proposes: much faster for a little larger, and
// fastest for larger still.
constexpr int kMiddleLevel = 12;
constexpr int kFastLevel = 3;

// The measured level nearest below or at `level`.
const MeasuredLevel& measured(int level) {
  const MeasuredLevel* found = &kMeasured[0];
  for (const MeasuredLevel& candidate : kMeasured) {
    if (candidate.level <= level) found = &candidate;
  }
  return *found;
}

std::string human_duration(double seconds) {
  if (seconds < 90 * 60) return fmt::format("{:.0f} min", seconds / 60);
  return fmt::format("{:.1f} h", seconds / 3600);
}

std::string trade(int from, int to) {
  const MeasuredLevel& now = measured(from);
  const MeasuredLevel& lower = measured(to);
  return fmt::format("--level {} packs about {:.0f} times as fast for a block about {:.0f}% larger", to,
                     now.time / lower.time, std::round(100 * (lower.size / now.size - 1)));
}

}  // namespace

std::optional<std::string> level_hint(int level, std::uint64_t bytes_done, std::uint64_t total_bytes,
                                      double seconds) {
  if (level <= kMiddleLevel || seconds < kLevelHintAfterSeconds || bytes_done == 0) return std::nullopt;
  const double rate = bytes_done / seconds;
  const double projected = total_bytes / rate;
  if (projected < kLongPackSeconds) return std::nullopt;
  return fmt::format(
      "note: at --level {} this pack takes about {} ({}/s); on shared libraries {}, and {} (see --level in the "
      "manual)",
      level, human_duration(projected), human_size(static_cast<std::uint64_t>(rate)), trade(level, kMiddleLevel),
      trade(level, kFastLevel));
}

}  // namespace torvel::pack
