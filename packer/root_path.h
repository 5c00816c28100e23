// Paths of a machine whose root may be a directory of this one: a path is
// walked from that root as the kernel would walk it there, each link
// followed (an absolute target from the root again, ".." never above it),
// so that what a loader running on that machine opens is what is read
// here. With the root "/", this is this machine itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace torvel::pack {

enum class RootPathEnd {
  missing,  // some component does not exist, or is not a directory on the way
  file,     // a regular file
  directory,
  other,  // a device, a socket, a pipe
  too_many_links,
};

struct RootPath {
  RootPathEnd end = RootPathEnd::missing;
  // file and directory: the path reached inside the root, links resolved,
  // absolute ("/usr/lib/x86_64-linux-gnu/libc.so.6").
  std::string inside;
};

// `path` (absolute, as the machine names it) walked below `root`.
RootPath walk_below_root(const std::filesystem::path& root, const std::string& path);

// Where a path inside the root lies on this machine: `inside` below `root`.
std::filesystem::path on_this_machine(const std::filesystem::path& root, const std::string& inside);

}  // namespace torvel::pack
