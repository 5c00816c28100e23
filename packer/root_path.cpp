/*
 * Resolves a path as if `root` were the top of the file system, one component at a time, so that
 * absolute links and ".." stay below it. Components still to be visited wait in `pending`, while
 * `reached` holds those already resolved, free of links.
 */
#include "packer/root_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>
#include <vector>

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path before ELOOP.
constexpr int kMostLinkHops = 40;

// Empty parts and "." are dropped, so "/a//./b/" gives a and b. Inserting the parts as one range
// keeps their order at either end.
void push_components(std::deque<std::string>& pending, std::string_view path, bool in_front) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (in_front) {
    pending.insert(pending.begin(), parts.begin(), parts.end());
  } else {
    pending.insert(pending.end(), parts.begin(), parts.end());
  }
}

std::string joined(const std::vector<std::string>& reached) {
  std::string path;
  for (const std::string& part : reached) path += "/" + part;
  return path.empty() ? "/" : path;
}

// A link's target, or nothing when it cannot be read whole.
std::optional<std::string> read_link(const fs::path& link) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace

fs::path on_this_machine(const fs::path& root, const std::string& inside) {
  // Joining an absolute path with / would discard the root, so the leading slash is removed first.
  return root / fs::path(inside).relative_path();
}

RootPath walk_below_root(const fs::path& root, const std::string& path) {
  std::deque<std::string> pending;
  push_components(pending, path, false);
  std::vector<std::string> reached;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // At the top ".." stays where it is, as in a real root. Removing the last component is
      // exact, since what was reached holds no links.
      if (!reached.empty()) reached.pop_back();
      continue;
    }
    reached.push_back(std::move(part));
    const fs::path here = on_this_machine(root, joined(reached));
    struct stat status;
    if (::lstat(here.c_str(), &status) != 0) return {};
    if (S_ISLNK(status.st_mode)) {
      // Counted over the whole walk, so links that point at each other come to an end.
      if (++hops > kMostLinkHops) return {RootPathEnd::too_many_links, {}};
      const auto target = read_link(here);
      if (!target) return {};
      // The link's own name gives way to its target, which is read from the directory holding the
      // link, or from the root if it is absolute. With /a/b linking to "../c", b is dropped, ".."
      // removes a, and the walk goes on to /c.
      reached.pop_back();
      if (target->starts_with("/")) reached.clear();
      // In front, because the rest of the path continues from where the link leads.
      push_components(pending, *target, true);
      continue;
    }
    // Something must still be looked up below this component, which only a directory allows.
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return {};
    if (pending.empty()) {
      if (S_ISREG(status.st_mode)) return {RootPathEnd::file, joined(reached)};
      if (S_ISDIR(status.st_mode)) return {RootPathEnd::directory, joined(reached)};
      return {RootPathEnd::other, {}};
    }
  }
  // The root itself.
  return {RootPathEnd::directory, "/"};
}

}  // namespace torvel::pack
