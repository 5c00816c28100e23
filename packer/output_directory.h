// A directory that appears complete or not at all: filled under a temporary
// name beside its destination, renamed into place only by commit(). The
// destination must be missing or an empty directory; anything else is
// refused before a byte is written.
#pragma once

#include <filesystem>

namespace torvel::pack {

class OutputDirectory {
 public:
  explicit OutputDirectory(const std::filesystem::path& destination);
  // Without commit(), the temporary directory goes with all it holds.
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // The temporary directory, open, to create the tree below.
  int fd() const { return fd_; }
  const std::filesystem::path& destination() const { return destination_; }
  void commit();

 private:
  std::filesystem::path destination_;
  std::filesystem::path temporary_path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace torvel::pack
