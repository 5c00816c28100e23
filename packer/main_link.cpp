/*
 * Resolves a symbolic link inside a directory tree to the name of the file it finally leads to,
 * taking one path component at a time so that each step can be checked against the tree's root.
 * follow_main_link() builds a LinkWalk, which reads the first link when constructed, and follow()
 * then moves components from a pending queue onto the resolved path. A further link met on the way
 * puts its own target at the front of that queue. A walk that goes astray ends in an exception, so
 * a returned name has been walked to its end.
 */
#include "packer/main_link.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "packer/pack_error.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// Empty pieces are dropped: "a//b/" gives "a" and "b". A leading "/" vanishes the same way, so
// follow() has to test a target for being absolute before splitting it.
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> components;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

std::string joined(const std::vector<std::string>& components) {
  std::string name;
  for (const std::string& component : components) name += (name.empty() ? "" : "/") + component;
  return name;
}

std::string read_link(const fs::path& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  if (error) throw_open_error("couldn't read the link " + quote_name(path.native()), error.value());
  return target.native();
}

class LinkWalk {
 public:
  // The three arguments are kept by reference and must outlive the walk.
  LinkWalk(const fs::path& directory, const std::string& link, const std::string& shown)
      : directory_(directory), link_(link), shown_(shown), first_target_(read_link(directory / link)) {}

  std::string follow() {
    // A relative target starts from the directory that holds the link, so the link's own name
    // comes off. For "bin/python3" -> "python3.11", `at` is "bin", the queue holds "python3.11",
    // and the result is "bin/python3.11".
    std::vector<std::string> at = components_of(link_);
    at.pop_back();
    std::string last_link = link_;
    std::string last_target = first_target_;
    if (first_target_.starts_with("/")) refuse("leads out of the tree", last_link, last_target);
    std::deque<std::string> pending;
    for (std::string& component : components_of(first_target_)) pending.push_back(std::move(component));
    // The constructor has already read one link, so the count starts at 1 and the 41st link is the
    // first refused.
    int hops = 1;
    while (!pending.empty()) {
      const std::string part = std::move(pending.front());
      pending.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        // An empty `at` is the tree's root, and one more ".." would leave it. From "bin/a" ->
        // "../../x", the first ".." empties `at` and the second is refused.
        if (at.empty()) refuse("leads out of the tree", last_link, last_target);
        at.pop_back();
        continue;
      }
      at.push_back(part);
      const std::string name = joined(at);
      struct stat status;
      // lstat() reports a link as itself; stat() would follow it unchecked, possibly out of the
      // tree.
      if (::lstat((directory_ / name).c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) refuse("dangles: nothing is there", last_link, last_target);
        throw_open_error("--main " + shown_ + ": couldn't examine " + quote_name((directory_ / name).native()), errno);
      }
      if (S_ISLNK(status.st_mode)) {
        if (++hops > kMostMainLinkHops) {
          refuse("goes through more than " + std::to_string(kMostMainLinkHops) + " links", last_link, last_target);
        }
        last_link = name;
        last_target = read_link(directory_ / name);
        if (last_target.starts_with("/")) refuse("leads out of the tree", last_link, last_target);
        // The target replaces the link's name and goes before what was still pending: with "x"
        // pending, a link "lib" -> "usr/lib" leaves "usr", "lib", "x".
        at.pop_back();
        const std::vector<std::string> more = components_of(last_target);
        pending.insert(pending.begin(), more.begin(), more.end());
        continue;
      }
      // Without this, a ".." after a regular file would just take its name off again, where the
      // kernel fails.
      if (!S_ISDIR(status.st_mode) && !pending.empty()) refuse("dangles: nothing is there", last_link, last_target);
    }
    const std::string name = joined(at);
    struct stat status;
    // The name is empty when the walk ends at the root, as for a top-level link to ".".
    if (name.empty() || (::stat((directory_ / name).c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
      refuse("leads to the directory " + quote_name(name.empty() ? "." : name) + "; name a file", last_link,
             last_target);
    }
    return name;
  }

 private:
  // "--main "bin/python3" is a symbolic link to "python3.11", which
  // dangles: nothing is there", with the link that went astray when it is
  // a later one.
  [[noreturn]] void refuse(const std::string& what, const std::string& last_link, const std::string& last_target) {
    std::string message = "--main " + shown_ + " is a symbolic link to " + quote_name(first_target_) + ", which " + what;
    if (last_link != link_) message += " (through the link " + quote_name(last_link) + " -> " + quote_name(last_target) + ")";
    throw PackError(Failure::bad_input, message);
  }

  const fs::path& directory_;
  const std::string& link_;
  const std::string& shown_;
  std::string first_target_;
};

}  // namespace

std::string follow_main_link(const fs::path& directory, const std::string& link, const std::string& shown) {
  return LinkWalk(directory, link, shown).follow();
}

}  // namespace torvel::pack
