#include "packer/suggest.h"

#include <algorithm>

namespace torvel::pack {

namespace {

// Further than this, a suggestion is more often wrong than right: "--mian"
// for "--main" is two, "--levle" for "--level" two.
constexpr std::size_t kMostEdits = 2;

// A short word is near every other short word: "-q" is one edit from "-h",
// "ls" two from "vs". Edits may change at most half of the word's letters,
// the leading dashes not counted.
std::size_t most_edits_for(std::string_view word) {
  const std::size_t dashes = std::min(word.find_first_not_of('-'), word.size());
  return std::min(kMostEdits, (word.size() - dashes) / 2);
}

}  // namespace

std::size_t edit_distance(std::string_view from, std::string_view to) {
  // Three rows of the usual table: the one being filled and the two above
  // it, the second needed for a swap.
  const std::size_t columns = to.size() + 1;
  std::vector<std::size_t> two_up(columns), up(columns), row(columns);
  for (std::size_t j = 0; j < columns; ++j) up[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j < columns; ++j) {
      const std::size_t replace = from[i - 1] == to[j - 1] ? 0 : 1;
      row[j] = std::min({up[j] + 1, row[j - 1] + 1, up[j - 1] + replace});
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
        row[j] = std::min(row[j], two_up[j - 2] + 1);
      }
    }
    std::swap(two_up, up);
    std::swap(up, row);
  }
  return up[to.size()];
}

std::optional<std::string> closest_name(std::string_view word, const std::vector<std::string>& names) {
  if (word.find_first_not_of('-') == std::string_view::npos) return std::nullopt;
  std::optional<std::string> nearest;
  std::size_t nearest_distance = most_edits_for(word) + 1;
  bool tied = false;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, name);
    if (distance < nearest_distance) {
      nearest = name;
      nearest_distance = distance;
      tied = false;
    } else if (distance == nearest_distance) {
      tied = true;
    }
  }
  if (nearest && !tied) return nearest;
  if (nearest) return std::nullopt;
  // Not close by edits: a word cut short, such as "--win" for "--window-log".
  std::optional<std::string> extended;
  for (const std::string& name : names) {
    if (name.starts_with(word)) {
      if (extended) return std::nullopt;
      extended = name;
    }
  }
  return extended;
}

}  // namespace torvel::pack
