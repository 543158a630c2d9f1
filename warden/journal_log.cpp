/*
 * Chooses how warden's log lines reach standard error. NewWardenLogger asks IsJournalStream
 * whether descriptor 2 is the stream named in the environment, and only then uses a
 * PriorityLogger. That wrapper lets an inner logger fill a buffer, which emit drains to the output
 * behind a priority prefix.
 */
#include "warden/journal_log.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace zarvo::warden {
namespace {

// Each line is made whole by the inner logger in a buffer, then written with
// its prefix, under one lock so that lines of several threads stay apart.
class PriorityLogger : public helpers::Logger {
 public:
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved on; the check misses it
  PriorityLogger(std::string process_name, std::ostream& out)
      : out_(out), inner_(helpers::createLogger(std::move(process_name), buffer_)) {}

  void Error(const std::optional<zarvo::Error>& error,
             std::initializer_list<helpers::LogValue> pairs, std::source_location caller) override {
    std::lock_guard lock(mutex_);
    inner_->Error(error, pairs, caller);
    emit("<3>");
  }
  void ErrorString(std::string_view text, std::initializer_list<helpers::LogValue> pairs,
                   std::source_location caller) override {
    std::lock_guard lock(mutex_);
    inner_->ErrorString(text, pairs, caller);
    emit("<3>");
  }
  void Log(std::initializer_list<helpers::LogValue> pairs, std::source_location caller) override {
    std::lock_guard lock(mutex_);
    inner_->Log(pairs, caller);
    emit("<6>");
  }

 private:
  // Needs mutex_ held by the caller: it takes what the inner logger has just put in the buffer and
  // empties it, or the next line would repeat this one.
  void emit(std::string_view prefix) {
    std::string line = buffer_.str();
    buffer_.str({});
    buffer_.clear();
    if (line.empty()) return;
    out_ << prefix << line;
    out_.flush();
  }

  std::mutex mutex_;
  std::ostream& out_;
  // Stands before inner_ because members are built in declaration order and inner_ is constructed
  // on this stream.
  std::ostringstream buffer_;
  helpers::LoggerPtr inner_;
};

template <class T>
bool ParseWhole(std::string_view text, T& value) {
  if (text.empty()) return false;
  // Parsing stops at the first character that is no digit: "12x" yields 12 but leaves end short of
  // the text, so it is refused, as is a number too large for T.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  std::string_view value = journal_stream;
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  if (!ParseWhole(value.substr(0, colon), device) || !ParseWhole(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // Both must match, since an inode number is unique only within its device.
  return info.st_dev == device && info.st_ino == inode;
}

helpers::LoggerPtr NewPriorityLogger(std::string process_name, std::ostream& out) {
  return std::make_shared<PriorityLogger>(std::move(process_name), out);
}

helpers::LoggerPtr NewWardenLogger() {
  if (IsJournalStream(std::getenv("JOURNAL_STREAM"), 2)) {
    return NewPriorityLogger("warden", std::cerr);
  }
  return helpers::NewLogger("warden");
}

}  // namespace zarvo::warden
