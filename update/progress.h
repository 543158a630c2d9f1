// The progress of a package download on standard error: one line, redrawn
// in place (bytes, percent of the target's length, rate) and cleared at the
// end. Only on a terminal: for anything else nothing is written, and
// standard output is never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "update/metadata_client.h"

namespace zarvo::update {

// What a download reports as it goes.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void Received(uint64_t bytes) = 0;  // bytes written so far
  virtual void Finish() = 0;                  // the download ended, well or not
};
// A progress report for a download of `total` bytes, or nullptr for none.
using ProgressFactory = std::function<std::unique_ptr<DownloadProgress>(uint64_t total)>;

// The line drawn for `received` of `total` bytes after `elapsed`.
std::string ProgressText(uint64_t received, uint64_t total, std::chrono::milliseconds elapsed);

// The line on a terminal, through `write` (redrawn at most every 100 ms).
class TerminalProgress final : public DownloadProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  TerminalProgress(uint64_t total, std::function<void(std::string_view)> write, Clock clock);
  void Received(uint64_t bytes) override;
  void Finish() override;

 private:
  void Draw(uint64_t bytes);

  const uint64_t total_;
  const std::function<void(std::string_view)> write_;
  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;
  bool finished_ = false;
};

// Progress on descriptor `fd` when it is a terminal; nullptr otherwise.
std::unique_ptr<DownloadProgress> NewTerminalProgress(int fd, uint64_t total);

// A destination that reports every write to `progress` (which may be null).
class ReportingDestination final : public DownloadDestination {
 public:
  ReportingDestination(DownloadDestination& inner, DownloadProgress* progress)
      : inner_(inner), progress_(progress) {}
  Status Write(std::string_view bytes) override;
  Status Delete() override { return inner_.Delete(); }

 private:
  DownloadDestination& inner_;
  DownloadProgress* progress_;
  uint64_t written_ = 0;
};

}  // namespace zarvo::update
