// The agent's structured logger: one JSON object per line.
//
// Operations that may log take a LoggerPtr so that the caller decides where
// the lines go. Every line carries the fixed pairs "ts" (UTC, RFC 3339 with
// the fraction's trailing zeros dropped), "caller" (base name of the calling
// file and its line) and "proc" (the process name), plus the call's own
// key/value pairs. Keys are written in ascending byte order; when a key occurs
// twice the later pair wins, so a call may replace a fixed pair.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/errors/error.h"

namespace zarvo::helpers {

// Go-style duration text: "10m0s", "1h2m3.5s", "1.5s", "300ms", "1.5µs",
// "7ns", "0s"; negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds duration);

// One key or value of a log line. Texts stay texts; an error is written as
// its message, an absent error as null, a duration as its text, numbers and
// booleans as themselves, JSON as itself.
class LogValue {
 public:
  LogValue(std::nullptr_t) {}
  LogValue(std::nullopt_t) {}
  LogValue(const char* text);  // a null pointer is null
  LogValue(std::string text) : value_(std::move(text)) {}
  LogValue(std::string_view text) : value_(std::string(text)) {}
  LogValue(bool flag) : value_(flag) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) LogValue(T number) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(number);
    } else {
      value_ = static_cast<uint64_t>(number);
    }
  }
  LogValue(double number) : value_(number) {}
  LogValue(const zarvo::Error& error) : value_(error.Message()) {}
  LogValue(const std::optional<zarvo::Error>& error);
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> duration)
      : value_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration))) {}
  LogValue(nlohmann::json value) : value_(std::move(value)) {}

  // The value as it appears on the line.
  nlohmann::json ToJSON() const;
  // The value's default text form, used when it stands in a key's place.
  std::string KeyText() const;

 private:
  std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool, nlohmann::json>
      value_ = nullptr;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Logs the pairs followed by "error" = the error's message (null when absent).
  virtual void Error(const std::optional<zarvo::Error>& error,
                     std::initializer_list<LogValue> pairs = {},
                     std::source_location caller = std::source_location::current()) = 0;
  // Logs the pairs followed by "error" = the text.
  virtual void ErrorString(std::string_view text, std::initializer_list<LogValue> pairs = {},
                           std::source_location caller = std::source_location::current()) = 0;
  // Logs the pairs: key, value, key, value... A key without a value gets "(MISSING)".
  virtual void Log(std::initializer_list<LogValue> pairs,
                   std::source_location caller = std::source_location::current()) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A logger writing to `out`, which must outlive it. Safe to use from several
// threads: each line is written whole under a lock. Lines that cannot be
// written are lost without a report.
LoggerPtr createLogger(
    std::string process_name, std::ostream& out,
    Clock now = [] { return std::chrono::system_clock::now(); });
// A logger writing to standard error.
LoggerPtr NewLogger(std::string process_name);
// A logger for the process name "discard" that writes nothing.
LoggerPtr NewDiscardLogger();

// "ts" text: RFC 3339 in UTC with up to nine fraction digits, trailing zeros
// (and a bare decimal point) dropped, e.g. "2024-03-05T01:02:03.5Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace zarvo::helpers
