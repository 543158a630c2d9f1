#include "foundation/logging/logger.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace zarvo::helpers {
namespace {

constexpr std::string_view kMissing = "(MISSING)";
// Doubles with no fraction below this bound are written as integers, as a
// JSON number reader would give them back.
constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

// Appends the fraction of v / 10^digits (".12" style, trailing zeros dropped,
// nothing at all for a zero fraction) and leaves the integer part in v.
std::string TakeFraction(uint64_t& v, int digits) {
  // With v = 1500 and digits = 3 the digits come off the low end as 0, 0, 5. The zeros are skipped
  // until the 5 is seen, which gives ".5" and leaves v = 1.
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    // Zeros met after a significant digit are kept: 4000000 with nine digits gives ".004".
    if (significant) fraction.insert(fraction.begin(), digit);
    v /= 10;
  }
  return significant ? "." + fraction : "";
}

// A double's default text form: shortest digits, exponent form outside
// [1e-4, 1e6), as "1e+06" or "1.5e-07".
std::string FloatText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // The scientific form comes first because its exponent decides which form is returned.
  auto scientific =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string text(buffer, scientific.ptr);
  // stoi accepts the sign and the leading zero: "+06" gives 6 and "-07" gives -7.
  int exponent = std::stoi(text.substr(text.find('e') + 1));
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr);
}

std::string CallerText(const std::source_location& caller) {
  std::string_view file = caller.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, caller.line());
}

class loggerImpl final : public Logger {
 public:
  loggerImpl(std::string process_name, std::ostream& out, Clock now,
             std::unique_ptr<std::ostream> owned = nullptr)
      : process_name_(std::move(process_name)),
        owned_(std::move(owned)),
        out_(out),
        now_(std::move(now)) {}

  void Error(const std::optional<zarvo::Error>& error, std::initializer_list<LogValue> pairs,
             std::source_location caller) override {
    // Handed over apart from the pairs, so that a last key without a value cannot take the error
    // as its value.
    LogValue value(error);
    Write(pairs, &value, caller);
  }

  void ErrorString(std::string_view text, std::initializer_list<LogValue> pairs,
                   std::source_location caller) override {
    LogValue value(text);
    Write(pairs, &value, caller);
  }

  void Log(std::initializer_list<LogValue> pairs, std::source_location caller) override {
    Write(pairs, nullptr, caller);
  }

 private:
  // Logging never fails its caller: a line that cannot be built or written
  // is dropped.
  void Write(std::span<const LogValue> pairs, const LogValue* error,
             const std::source_location& caller) noexcept {
    try {
      nlohmann::json line = nlohmann::json::object();
      line["ts"] = FormatTimestamp(now_());
      line["caller"] = CallerText(caller);
      line["proc"] = process_name_;
      // Assignment in argument order makes the later of two equal keys win.
      for (size_t i = 0; i < pairs.size(); i += 2) {
        line[pairs[i].KeyText()] =
            i + 1 < pairs.size() ? pairs[i + 1].ToJSON() : nlohmann::json(kMissing);
      }
      if (error != nullptr) line["error"] = error->ToJSON();
      std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      text += '\n';

      std::lock_guard lock(mutex_);
      out_.clear();  // an earlier failed write must not silence later lines
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
      out_.flush();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // A line that cannot be written is lost without a report.
    }
  }

  const std::string process_name_;
  // Null when the caller owns the stream. Otherwise out_ refers to this same object, which lives
  // as long as the logger.
  const std::unique_ptr<std::ostream> owned_;
  std::ostream& out_;
  const Clock now_;
  std::mutex mutex_;
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t count = duration.count();
  bool negative = count < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t v = negative ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  std::string text;
  // Zero would otherwise come out of the branch below as "0ns".
  if (v == 0) return "0s";
  // The unit is chosen so that the integer part is at least 1: 1500000 becomes "1.5ms", with six
  // fraction digits taken off.
  if (v < 1'000'000'000) {
    std::string_view unit;
    int digits = 0;
    if (v < 1'000) {
      unit = "ns";
    } else if (v < 1'000'000) {
      unit = "\u00b5s";
      digits = 3;
    } else {
      unit = "ms";
      digits = 6;
    }
    std::string fraction = TakeFraction(v, digits);
    text = fmt::format("{}{}{}", v, fraction, unit);
  } else {
    // For 1h2m3.004s the fraction is ".004" and v becomes 3723. That gives 3 seconds and 62
    // minutes, then 2 minutes and 1 hour. Hours are not split into days.
    std::string fraction = TakeFraction(v, 9);
    text = fmt::format("{}{}s", v % 60, fraction);
    uint64_t minutes = v / 60;
    if (minutes > 0) {
      text = fmt::format("{}m{}", minutes % 60, text);
      if (uint64_t hours = minutes / 60; hours > 0) text = fmt::format("{}h{}", hours, text);
    }
  }
  return negative ? "-" + text : text;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down and not toward zero, so times before 1970 keep a non-negative fraction: -0.75 s
  // becomes second -1 plus 0.25 s.
  auto seconds = floor<std::chrono::seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  auto day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss clock{seconds - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos != 0) {
    // Padding keeps the leading zeros: 1010 becomes "000001010", then "00000101" once the trailing
    // zero is dropped.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

LogValue::LogValue(const char* text) {
  // Constructing a std::string from a null pointer is undefined, so value_ then keeps its default
  // null.
  if (text != nullptr) value_ = std::string(text);
}

LogValue::LogValue(const std::optional<zarvo::Error>& error) {
  if (error) value_ = error->Message();
}

nlohmann::json LogValue::ToJSON() const {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so these are written as strings.
          if (!std::isfinite(v)) return FloatText(v);
          // The bound also keeps the cast within the range of int64_t; larger whole numbers stay
          // doubles.
          if (std::trunc(v) == v && std::fabs(v) < kExactIntegerBound) {
            return static_cast<int64_t>(v);
          }
          return v;
        } else {
          return v;
        }
      },
      value_);
}

std::string LogValue::KeyText() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Keys and values differ here: 1e6 is "1e+06" as a key but 1000000 as a value.
          return FloatText(v);
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else {
          return std::to_string(v);
        }
      },
      value_);
}

LoggerPtr createLogger(std::string process_name, std::ostream& out, Clock now) {
  return std::make_shared<loggerImpl>(std::move(process_name), out, std::move(now));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): moved on; the check misses it
LoggerPtr NewLogger(std::string process_name) {
  return createLogger(std::move(process_name), std::cerr);
}

LoggerPtr NewDiscardLogger() {
  // A stream without a buffer accepts writes and keeps nothing; each discard
  // logger owns its own so that no stream state is shared between threads.
  auto sink = std::make_unique<std::ostream>(nullptr);
  // Bound before sink is moved from. Moving the pointer leaves the stream itself in place, so the
  // reference stays valid.
  std::ostream& out = *sink;
  return std::make_shared<loggerImpl>(
      "discard", out, [] { return std::chrono::system_clock::now(); }, std::move(sink));
}

}  // namespace zarvo::helpers
