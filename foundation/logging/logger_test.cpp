/*
 * Checks the logger by reading back what it writes to a stream in memory. The fixture fixes the
 * clock and the process name, so that a whole line can be compared exactly, while other tests
 * parse the line or search its raw text. Timestamps and durations are checked through tables of
 * values and texts. Two custom stream buffers create the hard conditions: one gives threads a
 * chance to interleave within a line, the other throws on its first write. Loggers that use no
 * stream of the test are checked by capturing the process's standard streams.
 */
#include "foundation/logging/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 2024-03-05T01:02:03.5Z
const auto kFixedTime =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 1h + 2min + 3s + 500ms;

// getline removes the line end and also returns a last line that has none, so a test that needs
// the final newline must check it separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// json holds the keys of an object in a sorted map, so the names come back in ascending byte
// order.
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  json parsed = json::parse(line);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Declared before logger_ and so destroyed after it, since the logger keeps a reference to this
  // stream.
  std::ostringstream out_;
  LoggerPtr logger_ = createLogger("warden", out_, [] { return kFixedTime; });

  // The single line written so far, parsed.
  json OnlyLine() {
    auto lines = Lines(out_.str());
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_EQ(lines.size(), 1u) << out_.str();
    EXPECT_EQ(out_.str().back(), '\n');
    return lines.empty() ? json() : json::parse(lines[0]);
  }
};

// The call and __LINE__ must stay on one source line: the default argument
// source_location::current() takes the line of the call, and the expected text is built from
// __LINE__.
TEST_F(LoggerTest, LogWritesFixedPairsWithSortedKeys) {
  // clang-format off
  logger_->Log({"msg", "Reading config file"}); int line = __LINE__;
  // clang-format on
  EXPECT_EQ(out_.str(), R"({"caller":"logger_test.cpp:)" + std::to_string(line) +
                            R"(","msg":"Reading config file","proc":"warden",)"
                            R"("ts":"2024-03-05T01:02:03.5Z"})"
                            "\n");
}

TEST_F(LoggerTest, ErrorStringAppendsTheTextAsError) {
  logger_->ErrorString("/etc/zarvo.conf is a directory",
                       {"dir", "/etc/zarvo.conf", "err", std::optional<Error>{}});
  std::string line = Lines(out_.str()).at(0);
  // "err" sorts before "error" because a prefix comes before the longer text.
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"caller", "dir", "err", "error", "proc", "ts"}));
  json parsed = json::parse(line);
  EXPECT_TRUE(parsed["err"].is_null());
  EXPECT_EQ(parsed["error"], "/etc/zarvo.conf is a directory");
  EXPECT_EQ(parsed["dir"], "/etc/zarvo.conf");
}

TEST_F(LoggerTest, ErrorWritesTheMessageOrNull) {
  logger_->Error(Error::Wrap(Error::Plain("inner"), "outer"), {"msg", "failed"});
  // With no pairs and no error the line still carries "error", as null.
  logger_->Error(std::nullopt);
  auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["error"], "outer: inner");
  EXPECT_EQ(json::parse(lines[0])["msg"], "failed");
  EXPECT_TRUE(json::parse(lines[1])["error"].is_null());
}

TEST_F(LoggerTest, KeyWithoutValueGetsMissing) {
  logger_->Log({"msg"});
  EXPECT_EQ(OnlyLine()["msg"], "(MISSING)");
}

TEST_F(LoggerTest, OddPairsBeforeAnErrorDoNotSwallowIt) {
  // If the error were simply added to the end of the list, "msg" would take the key "error" as its
  // value.
  logger_->ErrorString("boom", {"msg"});
  json line = OnlyLine();
  EXPECT_EQ(line["msg"], "(MISSING)");
  EXPECT_EQ(line["error"], "boom");
}

TEST_F(LoggerTest, LaterDuplicateWinsIncludingFixedPairs) {
  // The repeated "k" shows the order among the call's pairs, "ts" and "proc" the order against the
  // fixed ones.
  logger_->Log({"k", 1, "ts", "custom", "k", 2, "proc", "other"});
  json line = OnlyLine();
  EXPECT_EQ(line["k"], 2);
  EXPECT_EQ(line["ts"], "custom");
  EXPECT_EQ(line["proc"], "other");
  // A call's own "error" pair is replaced by the error argument.
  out_.str("");
  logger_->ErrorString("real", {"error", "fake"});
  EXPECT_EQ(OnlyLine()["error"], "real");
}

TEST_F(LoggerTest, HtmlCharactersAreNotEscaped) {
  logger_->Log({"msg", "<b>a & b</b>"});
  EXPECT_NE(out_.str().find(R"("msg":"<b>a & b</b>")"), std::string::npos) << out_.str();
}

TEST_F(LoggerTest, KeysInAscendingByteOrder) {
  // The first bytes are 0x42 for "B", 0x5F for "_", 0x61 for "a" and 0xC3 for the last key. It
  // sorts last only when bytes compare as unsigned.
  logger_->Log({"b", 1, "B", 2, "\xc3\xa9", 3, "_", 4, "a", 5});
  EXPECT_EQ(Keys(Lines(out_.str()).at(0)),
            (std::vector<std::string>{"B", "_", "a", "b", "caller", "proc", "ts", "\xc3\xa9"}));
}

TEST_F(LoggerTest, ValuesAreEncodedByKind) {
  logger_->Log({"text",         std::string("t"),
                "view",         std::string_view("v"),
                "null_text",    static_cast<const char*>(nullptr),
                "int",          -3,
                "uint64",       UINT64_MAX,
                "int64",        INT64_MIN,
                "whole_double", 2.0,
                "double",       1.5,
                "nan",          std::nan(""),
                "bool",         true,
                "nil",          nullptr,
                "duration",     10min,
                "json",         json{{"a", json::array({1, "x"})}},
                "err",          Error::Plain("bad <thing>")});
  // Compared as text, since json treats 2 and 2.0 as equal after parsing. "whole_double" is the
  // last key in order, so the closing brace in its expected text rules out "2.0".
  std::string text = out_.str();
  for (const char* expected :
       {R"("text":"t")", R"("view":"v")", R"("null_text":null)", R"("int":-3)",
        R"("uint64":18446744073709551615)", R"("int64":-9223372036854775808)",
        R"("whole_double":2})", R"("double":1.5)", R"("nan":"NaN")", R"("bool":true)",
        R"("nil":null)", R"("duration":"10m0s")", R"("json":{"a":[1,"x"]})",
        R"("err":"bad <thing>")"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
  }
}

TEST_F(LoggerTest, NonTextKeysUseTheirTextForm) {
  // 1e6 is the smallest power of ten written with an exponent in a key, while 2.5 stays in plain
  // form.
  logger_->Log({1, "a", true, "b", 2.5, "c", 1e6, "d", 250ms, "e", Error::Plain("oops"), "f",
                nullptr, "g", json::array({1}), "h"});
  json line = OnlyLine();
  EXPECT_EQ(line["1"], "a");
  EXPECT_EQ(line["true"], "b");
  EXPECT_EQ(line["2.5"], "c");
  EXPECT_EQ(line["1e+06"], "d");
  EXPECT_EQ(line["250ms"], "e");
  EXPECT_EQ(line["oops"], "f");
  EXPECT_EQ(line["null"], "g");
  EXPECT_EQ(line["[1]"], "h");
}

TEST_F(LoggerTest, InvalidUtf8IsReplacedNotDropped) {
  logger_->Log({"msg", "bad \xff byte"});
  // EF BF BD is U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(OnlyLine()["msg"], "bad \xef\xbf\xbd byte");
}

TEST(LoggerTimestampTest, TrimsFractionAndUsesUtc) {
  using std::chrono::sys_days;
  using std::chrono::year;
  const auto day = sys_days{year{2024} / 3 / 5};
  struct Case {
    std::chrono::system_clock::time_point time;
    const char* text;
  } cases[] = {
      {day + 1h + 2min + 3s, "2024-03-05T01:02:03Z"},
      {day + 23h + 59min + 59s + 123456789ns, "2024-03-05T23:59:59.123456789Z"},
      {day + 100ms, "2024-03-05T00:00:00.1Z"},
      {day + 1010ns, "2024-03-05T00:00:00.00000101Z"},
      {sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 250ms, "1969-12-31T23:59:59.25Z"},
  };
  // The 1010ns case needs the zeros in front of the fraction kept. The 1969 case lies before the
  // epoch, where rounding toward zero would give the wrong second.
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.time), c.text);
}

TEST(LoggerTimestampTest, DefaultClockIsNow) {
  std::ostringstream out;
  auto before = std::chrono::system_clock::now();
  createLogger("p", out)->Log({"msg", "x"});
  std::string ts = json::parse(out.str())["ts"];
  EXPECT_EQ(ts.back(), 'Z');
  // Just the year is compared, since time passes between the two clock readings.
  EXPECT_EQ(ts.substr(0, 4), FormatTimestamp(before).substr(0, 4));
}

TEST(DurationTextTest, MatchesTheUsualNotation) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {1500ns, "1.5\u00b5s"},
      {300ms, "300ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  // The minimum is -2^63 ns, whose magnitude does not fit in int64_t. It is 9223372036.854775808
  // seconds, that is 2562047 hours, 47 minutes and 16.854775808 seconds.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.duration), c.text) << c.text;
  // A duration counted in fractional seconds is converted to 250000000 ns before it is formatted.
  EXPECT_EQ(LogValue(std::chrono::duration<double>(0.25)).ToJSON(), "250ms");
}

// A stream buffer that hands over one character at a time and yields between
// them, so that unserialised writers interleave.
class TricklingBuffer : public std::streambuf {
 public:
  std::string Text() {
    // Guards text_ alone. Keeping a line together is left to the logger under test.
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    // End-of-file carries no character to store; not_eof returns a value that means success.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    {
      // Held for a single character and released before the yield, so another writer can get in
      // between two characters of a line.
      std::lock_guard lock(mutex_);
      text_.push_back(traits_type::to_char_type(c));
    }
    std::this_thread::yield();
    return c;
  }
  // A block write is passed on one character at a time, so that it yields within the line too.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(LoggerConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  TricklingBuffer buffer;
  std::ostream out(&buffer);
  // buffer, out and logger are declared in the order of their dependence, so each outlives the one
  // that refers to it.
  LoggerPtr logger = createLogger("proc", out);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The references
    // stay valid because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        // The message repeats one letter per thread, so characters from another thread's line
        // would show up in it.
        logger->Log({"thread", t, "i", i, "msg", std::string(50, static_cast<char>('a' + t))});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto lines = Lines(buffer.Text());
  // 8 threads with 40 lines each give 320 lines; a torn or lost line end would change the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  // The value of "i" expected next from each thread.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // With exceptions off, a broken line gives a discarded value, and the assertion below can
    // print that line.
    json parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    int t = parsed["thread"];
    // Each thread's lines keep their order.
    EXPECT_EQ(parsed["i"], next[t]++);
    EXPECT_EQ(parsed["msg"], std::string(50, static_cast<char>('a' + t)));
  }
}

TEST(DiscardLoggerTest, AcceptsEverythingAndWritesNothing) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  LoggerPtr logger = NewDiscardLogger();
  logger->Log({"msg", "hello"});
  logger->Log({"odd"});
  logger->Error(Error::Plain("e"), {"k", 1});
  logger->Error(std::nullopt);
  logger->ErrorString("text");
  // Getting the captured text also ends the capture of that stream.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(NewLoggerTest, WritesToStandardError) {
  testing::internal::CaptureStderr();
  NewLogger("warden")->Log({"msg", "to stderr"});
  std::string text = testing::internal::GetCapturedStderr();
  // The newline at the end counts as white space to the parser; a second object after it would
  // make parse throw.
  json line = json::parse(text);
  EXPECT_EQ(line["proc"], "warden");
  EXPECT_EQ(line["msg"], "to stderr");
}

// Throws on the first write, then keeps what it is given.
class FailOnceBuffer : public std::streambuf {
 public:
  std::string text;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!failed_) {
      // Set before the throw, so that the next write gets through.
      failed_ = true;
      throw std::runtime_error("disk on fire");
    }
    text.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  bool failed_ = false;
};

TEST(LoggerFailureTest, FailedWriteIsDroppedAndLaterLinesStillWritten) {
  FailOnceBuffer buffer;
  std::ostream out(&buffer);
  // Makes the stream rethrow the buffer's exception. Without this it would only set badbit, and
  // the logger's catch would not be exercised.
  out.exceptions(std::ios::badbit);
  LoggerPtr logger = createLogger("p", out, [] { return kFixedTime; });
  EXPECT_NO_THROW(logger->Log({"msg", "first"}));
  // The failed write leaves badbit set, and a stream in that state writes nothing. This line
  // arrives only because the logger clears the state before each write.
  EXPECT_NO_THROW(logger->Log({"msg", "second"}));
  EXPECT_EQ(buffer.text.find("first"), std::string::npos);
  EXPECT_NE(buffer.text.find("second"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::helpers
