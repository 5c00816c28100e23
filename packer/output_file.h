// Output that appears complete or not at all: written under a temporary name
// beside its destination, renamed into place only by commit().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "packer/byte_sink.h"

namespace torvel::pack {

class OutputFile : public ByteSink {
 public:
  // `mode` is applied under the process umask when the file is committed.
  OutputFile(std::filesystem::path destination, mode_t mode);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(Bytes bytes) override;
  // Overwrites what was written at `offset`.
  void write_at(std::uint64_t offset, Bytes bytes);
  const std::filesystem::path& temporary_path() const { return temporary_path_; }
  void commit();

 private:
  std::filesystem::path destination_;
  std::filesystem::path temporary_path_;
  mode_t mode_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes everything to an open descriptor; `name` is for messages.
void write_all(int fd, Bytes bytes, const std::filesystem::path& name);

mode_t current_umask();

// The finished temporary output renamed to its destination; the message
// names both.
void rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& destination);

}  // namespace torvel::pack
