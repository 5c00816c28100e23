/*
 * Draws one status line and redraws it in place. update limits itself by the clock, so callers may
 * call it as often as they like. The shown_ flag records whether a line is on the stream, and
 * finish, note and the destructor rely on it to erase no more than was drawn.
 */
#include "packer/progress.h"

#include <fmt/core.h>
#include <unistd.h>

#include <string>

namespace torvel::pack {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// Too early a rate makes a wild estimate of the time left.
constexpr auto kRateWarmUp = std::chrono::milliseconds(500);
// Returns to the first column, then erases to the end of the line, so a shorter line leaves no
// remains of a longer one.
constexpr char kEraseLine[] = "\r\033[K";

std::string human_duration(double seconds) {
  if (seconds < 60) return fmt::format("{:.0f} s", seconds);
  return fmt::format("{:.0f} min {:02.0f} s", seconds / 60, static_cast<double>(static_cast<long>(seconds) % 60));
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024.0);
  if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024));
  return fmt::format("{:.2f} GiB", bytes / (1024.0 * 1024 * 1024));
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

// last_draw_ starts at the start time, so a command that ends within the first 200 ms draws
// nothing.
ProgressDisplay::ProgressDisplay(bool enabled, std::FILE* stream, const char* activity)
    : enabled_(enabled), activity_(activity), stream_(stream), start_(Clock::now()), last_draw_(start_) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

void ProgressDisplay::update(std::uint64_t bytes_done, std::uint64_t total_bytes) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  const auto elapsed = now - start_;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // An empty total counts as finished, which also avoids dividing by zero.
  const double percent = total_bytes == 0 ? 100.0 : 100.0 * bytes_done / total_bytes;
  std::string line =
      fmt::format("{} {} of {} ({:.0f}%)", activity_, human_size(bytes_done), human_size(total_bytes), percent);
  // Both conditions guard the divisions: the elapsed time is at least half a second and the rate
  // is above zero.
  if (elapsed >= kRateWarmUp && bytes_done > 0) {
    const double rate = bytes_done / seconds;
    line += fmt::format(", {}/s", human_size(static_cast<std::uint64_t>(rate)));
    // The subtraction is unsigned and would wrap if more bytes were done than the total announced.
    if (bytes_done < total_bytes) line += ", " + human_duration((total_bytes - bytes_done) / rate) + " left";
  }
  fmt::print(stream_, "{}{}", kEraseLine, line);
  std::fflush(stream_);
  shown_ = true;
}

void ProgressDisplay::note(const std::string& line) {
  finish();
  fmt::print(stream_, "{}\n", line);
  std::fflush(stream_);
  // Makes the last draw look long past, so the next update is not held back by the interval and
  // the line returns at once.
  last_draw_ = Clock::time_point{};
}

void ProgressDisplay::finish() {
  if (!shown_) return;
  fmt::print(stream_, "{}", kEraseLine);
  std::fflush(stream_);
  shown_ = false;
}

}  // namespace torvel::pack
