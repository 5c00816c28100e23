// A --main that names a symbolic link of the tree (an installed Python's
// bin/python3 -> python3.11): the regular file it leads to is what is
// packed as the main program. Links are followed as the kernel follows
// them, but only while they stay inside the tree, since the tree is all a
// run unpacks.
#pragma once

#include <filesystem>
#include <string>

namespace torvel::pack {

// As many links as the kernel follows in one path before ELOOP.
constexpr int kMostMainLinkHops = 40;

// The name below `directory` of the file the link `link` (a name below
// `directory`, "/"-separated) leads to, through further links of the tree
// when there are some. `shown` is --main as given, for messages. Throws
// PackError naming the link and where it leads when that is outside the
// tree, a directory, nothing at all, or more links than the kernel
// follows; only what it leads to being a regular file is left to the
// caller.
std::string follow_main_link(const std::filesystem::path& directory, const std::string& link,
                             const std::string& shown);

}  // namespace torvel::pack
