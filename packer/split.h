// A text cut at each separator, empty parts kept: a search path at ':'
// (an empty element means the working directory to the loader), a path at
// '/'.
#pragma once

#include <string_view>
#include <vector>

namespace torvel::pack {

inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace torvel::pack
