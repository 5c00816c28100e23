// What a mistyped option or subcommand was probably meant to be: the one
// valid name close to it, for "did you mean" in a usage error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::pack {

// The edits that turn `from` into `to`: a character inserted, deleted or
// replaced, or two neighbours swapped, each counting one, no character
// edited twice (the restricted Damerau-Levenshtein distance).
std::size_t edit_distance(std::string_view from, std::string_view to);

// The name among `names` that `word` was most likely meant to be: the one
// nearest to it within two edits and half of its letters (leading dashes
// not counted), or else the only one that begins with `word`. Nothing when
// none is that close, or when two are equally close: a guess between two
// would mislead as often as it helps.
std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& names);

}  // namespace torvel::pack
