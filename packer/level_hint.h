// The one note a long pack gives: how much time a lower level would save,
// and what it would cost in size. Judged from the rate of the first
// seconds; a pack that will end soon, or runs at a fast level already,
// gets none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvel::pack {

// Nothing before kLevelHintAfterSeconds of compressing.
inline constexpr double kLevelHintAfterSeconds = 10;

std::optional<std::string> level_hint(int level, std::uint64_t bytes_done, std::uint64_t total_bytes,
                                      double seconds);

}  // namespace torvel::pack
