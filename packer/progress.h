// The progress line of a long command on a terminal: what it is doing, bytes
// done, rate, time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace torvel::pack {

class ProgressDisplay {
 public:
  // Shows nothing unless `enabled`; see stderr_is_terminal. `activity`
  // starts the line: "compressing 1.5 MiB of 4.0 MiB (37%)".
  explicit ProgressDisplay(bool enabled, std::FILE* stream = stderr, const char* activity = "compressing");
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void update(std::uint64_t bytes_done, std::uint64_t total_bytes);
  // A line of its own on the stream, shown or not: the progress line, if
  // shown, is erased first and drawn again by the next update.
  void note(const std::string& line);
  // Erases the line, leaving the terminal as it was.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  const char* activity_;
  bool shown_ = false;
  std::FILE* stream_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

bool stderr_is_terminal();

// "1.5 MiB" and the like.
std::string human_size(std::uint64_t bytes);

}  // namespace torvel::pack
