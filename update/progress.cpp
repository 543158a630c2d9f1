/*
 * Draws a one-line download report and feeds it from the write path. ReportingDestination passes
 * each chunk to the inner destination, adds up the bytes and hands the running total to the
 * report, which redraws the line through ProgressText unless the last drawing is too recent.
 * Finish clears the line and ends all drawing.
 */
#include "update/progress.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zarvo::update {
namespace {

constexpr std::chrono::milliseconds kRedrawEvery{100};
// Back to the start of the line, and the rest of it erased.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kEraseLine = "\x1b[K";

// Decimal units, one decimal place: "812.0 kB", "45.3 MB".
std::string Size(uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 45,300,000 is divided twice and gives "45.3 MB"; the bound on unit keeps larger values in TB.
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace

std::string ProgressText(uint64_t received, uint64_t total, std::chrono::milliseconds elapsed) {
  // A zero total counts as complete, which also avoids dividing by zero. The division truncates:
  // 812 of 1,000 gives 81.
  const uint64_t percent = total == 0 ? 100 : std::min<uint64_t>(received * 100 / total, 100);
  const double seconds = static_cast<double>(elapsed.count()) / 1000;
  const uint64_t rate =
      seconds > 0 ? static_cast<uint64_t>(static_cast<double>(received) / seconds) : 0;
  return fmt::format("Downloading: {} of {} ({}%), {}/s", Size(received), Size(total), percent,
                     Size(rate));
}

TerminalProgress::TerminalProgress(uint64_t total, std::function<void(std::string_view)> write,
                                   Clock clock)
    : total_(total), write_(std::move(write)), clock_(std::move(clock)), start_(clock_()) {}

void TerminalProgress::Received(uint64_t bytes) {
  if (finished_) return;
  const auto now = clock_();
  // The first report and any that reaches the total skip the time limit, so the line appears at
  // once and its last state is shown.
  if (shown_ && now - drawn_ < kRedrawEvery && bytes < total_) return;
  drawn_ = now;
  Draw(bytes);
}

void TerminalProgress::Draw(uint64_t bytes) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start_);
  // Erasing after the text removes what a longer earlier line left behind.
  write_(fmt::format("{}{}{}", kReturn, ProgressText(bytes, total_, elapsed), kEraseLine));
  shown_ = true;
}

void TerminalProgress::Finish() {
  if (finished_) return;
  finished_ = true;
  if (shown_) write_(fmt::format("{}{}", kReturn, kEraseLine));
}

std::unique_ptr<DownloadProgress> NewTerminalProgress(int fd, uint64_t total) {
  if (::isatty(fd) != 1) return nullptr;
  auto write = [fd](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a progress line is not worth failing over
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  return std::make_unique<TerminalProgress>(total, write,
                                            [] { return std::chrono::steady_clock::now(); });
}

Status ReportingDestination::Write(std::string_view bytes) {
  // Bytes count only once the inner destination has taken them; its error goes back unchanged.
  if (auto written = inner_.Write(bytes); !written) return written;
  written_ += bytes.size();
  if (progress_ != nullptr) progress_->Received(written_);
  return {};
}

}  // namespace zarvo::update
