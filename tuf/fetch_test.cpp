// Transfers: the retry policy over scripted attempts, and the libcurl
// fetcher against the stand-in over loopback HTTPS.
#include <gtest/gtest.h>

#include <deque>

#include "tests/support/watchdog.h"
#include "tests/tuf/repo_harness.h"
#include "tuf/internal.h"

namespace {

using zarvo::testing::At;
using zarvo::testing::FakeTime;
using zarvo::testing::RepositoryServer;

// One scripted attempt: a status, or a transport failure; optionally some
// body bytes delivered first.
struct Attempt {
  // Neither constructor is explicit, which lets the case table write an attempt as a plain brace
  // list such as {200, "ok"}.
  Attempt(int status, std::string body = "") : status(status), body(std::move(body)) {}
  Attempt(tuf::Error failure, std::string body = "")
      : failure(std::move(failure)), body(std::move(body)) {}
  int status = 0;
  // When set, this wins over `status`, which then stays 0 and is not read.
  std::optional<tuf::Error> failure;
  std::string body;
};

class ScriptedFetcher final : public tuf::Fetcher {
 public:
  // The script must hold at least one attempt, since Get computes its size minus one.
  explicit ScriptedFetcher(std::vector<Attempt> script) : script_(std::move(script)) {}
  tuf::Result<int> Get(const std::string&, uint64_t, const tuf::BodySink& sink) override {
    // Once the script runs out, its last attempt repeats. A script of a single 503 therefore
    // answers every call with 503.
    const Attempt& attempt = script_[std::min(calls++, script_.size() - 1)];
    // The body goes out before the failure is reported. That is how a case makes FetchWithRetry
    // see a transfer that broke after bytes were delivered.
    if (!attempt.body.empty()) {
      if (auto written = sink(attempt.body); !written) return zarvo::Fail(written.error());
    }
    if (attempt.failure) return zarvo::Fail(*attempt.failure);
    return attempt.status;
  }
  // Counts the calls to Get, and is public so that the tests can compare it with the attempts they
  // expect.
  size_t calls = 0;

 private:
  std::vector<Attempt> script_;
};

// Built without one of the client's kinds as its cause, so FetchWithRetry has to file it under
// ErrTransfer itself.
const tuf::Error kReset = tuf::Error::Plain("connection reset by peer");

struct RetryCase {
  const char* name;
  std::vector<Attempt> script;
  size_t attempts;
  const char* error;  // empty for success
};

class RetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryTest, RetriesTransportFailuresAndServerErrorsWithinTheWindow) {
  const RetryCase& c = GetParam();
  ScriptedFetcher fetcher(c.script);
  FakeTime time(At(2030, 1, 1));
  std::string body;
  auto result = tuf::internal::FetchWithRetry(fetcher, time.Get(), "https://repo/x.json", 100,
                                              [&](std::string_view chunk) -> tuf::Status {
                                                body.append(chunk);
                                                return {};
                                              });
  EXPECT_EQ(fetcher.calls, c.attempts);
  // One pause after every attempt that is retried.
  const size_t retried = std::string(c.name) == "AlwaysUnavailable" ? c.attempts : c.attempts - 1;
  // With attempts that take no time, attempt 30 starts at 29 s and the pause after it reaches 30
  // s, where the window closes. AlwaysUnavailable thus sleeps once per attempt, while the other
  // cases end on an attempt that has no pause after it.
  EXPECT_EQ(time.slept, std::chrono::seconds(retried));
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(result) << result.error().Message();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
  }
}

// The cases cover both sides of the retry condition. A 5xx status or a failure before the first
// byte is repeated, while a 403, a 404, a failure after body bytes and an oversized body end the
// transfer. The 200 scripted behind the last two is reached only by a wrong retry, which would
// change both the count and the message.
INSTANTIATE_TEST_SUITE_P(
    Script, RetryTest,
    ::testing::Values(
        RetryCase{"AlwaysUnavailable",
                  {Attempt(503)},
                  30,
                  "Get \"https://repo/x.json\": unexpected HTTP status 503"},
        RetryCase{"ResetThenServed", {{kReset}, {200, "ok"}}, 2, ""},
        RetryCase{"ServerErrorThenNotFound",
                  {{500}, {404}},
                  2,
                  "Get \"https://repo/x.json\": file not found"},
        RetryCase{"Forbidden",
                  {Attempt(403)},
                  1,
                  "Get \"https://repo/x.json\": unexpected HTTP status 403"},
        RetryCase{"FailureAfterBodyBytes",
                  {{kReset, "partial"}, {200}},
                  1,
                  "Get \"https://repo/x.json\": connection reset by peer"},
        RetryCase{"TooLarge",
                  {{tuf::ErrBodyTooLarge}, {200}},
                  1,
                  "Get \"https://repo/x.json\": response body larger than its length limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RetryWindowTest, GivesUpThirtySecondsAfterTheFirstAttempt) {
  // The single reset repeats for the whole window, so no attempt ever yields a status and the last
  // failure is what comes back.
  ScriptedFetcher fetcher({Attempt(kReset)});
  FakeTime time(At(2030, 1, 1));
  auto result = tuf::internal::FetchWithRetry(fetcher, time.Get(), "https://repo/x", 10,
                                              [](std::string_view) -> tuf::Status { return {}; });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(tuf::ErrTransfer));
  EXPECT_EQ(time.slept, std::chrono::seconds(30));
  // Attempts start at seconds 0 to 29. There is none at 30, because the window is checked after
  // the pause and before the next attempt.
  EXPECT_EQ(fetcher.calls, 30u);
}

// Runs the libcurl fetcher against one server shared by the whole suite. Each test gets a fresh
// fetcher and a reset server, so it has to script its own answers.
class CurlFetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RepositoryServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->standin().Reset();
    auto fetcher = tuf::NewCurlFetcher({"agent/2.18.0", server_->CAFile()});
    // A fatal failure in SetUp keeps the test body from running, so no test uses an empty
    // `fetcher_`.
    ASSERT_TRUE(fetcher);
    fetcher_ = *fetcher;
  }
  // The answers are for GET /f and are used up in order, one per request. Another path gets a 404,
  // as the request for /absent shows.
  void Script(const nlohmann::json& responses) {
    server_->standin().Script({{"method", "GET"}, {"path", "/f"}, {"responses", responses}});
  }

  static RepositoryServer* server_;
  std::shared_ptr<tuf::Fetcher> fetcher_;
};
RepositoryServer* CurlFetcherTest::server_ = nullptr;

TEST_F(CurlFetcherTest, StreamsTheBodyAndSendsOnlyTheUserAgent) {
  // Well above the 16 KiB that libcurl passes to a write callback at a time by default, so the
  // body arrives in more than one chunk.
  std::string body(200000, 'b');
  Script({{{"status", 200}, {"body", body}}});
  std::string received;
  size_t chunks = 0;
  // The limit equals the body's size, which checks that a body of exactly the allowed length is
  // accepted.
  auto status = fetcher_->Get(server_->standin().URL("/f"), body.size(),
                              [&](std::string_view chunk) -> tuf::Status {
                                received.append(chunk);
                                ++chunks;
                                return {};
                              });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, body);
  EXPECT_GT(chunks, 1u);
  auto headers = server_->standin().Requests().at(0).at("headers");
  EXPECT_EQ(headers.at("User-Agent"), "agent/2.18.0");
  // Host and Accept are added by libcurl on its own. Any header beyond these three fails the test.
  for (const auto& [name, value] : headers.items()) {
    EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name;
  }
}

TEST_F(CurlFetcherTest, RefusesALongerContentLengthBeforeTheBody) {
  Script({{{"status", 200}, {"body", std::string(100, 'x')}}});
  bool called = false;
  // The body has 100 bytes and the limit is 99, so the announced length is one too many and the
  // sink must not be called at all.
  auto status = fetcher_->Get(server_->standin().URL("/f"), 99, [&](std::string_view) {
    called = true;
    return tuf::Status{};
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(tuf::ErrBodyTooLarge));
  EXPECT_FALSE(called);
}

TEST_F(CurlFetcherTest, ReportsStatusesWithoutPassingErrorBodies) {
  Script({{{"status", 503}, {"body", "busy"}}, {{"status", 200}, {"body", "fine"}}});
  FakeTime time(At(2030, 1, 1));
  std::string received;
  auto result = tuf::internal::FetchWithRetry(*fetcher_, time.Get(), server_->standin().URL("/f"),
                                              100, [&](std::string_view chunk) -> tuf::Status {
                                                received.append(chunk);
                                                return {};
                                              });
  ASSERT_TRUE(result) << result.error().Message();
  // "busy" must not show up here. FetchWithRetry repeats a 5xx without asking whether bytes were
  // delivered, so it relies on the fetcher to withhold error bodies; otherwise the sink would hold
  // "busyfine".
  EXPECT_EQ(received, "fine");
  EXPECT_EQ(time.slept, std::chrono::seconds(1));

  auto missing = fetcher_->Get(server_->standin().URL("/absent"), 100,
                               [](std::string_view) { return tuf::Status{}; });
  // The fetcher itself reports a 404 as an ordinary status. Only FetchWithRetry turns it into
  // ErrNotFound.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 404);
}

// A server that sends its headers and then nothing is dropped by the
// low-speed limit; without it the transfer would wait for ever.
TEST_F(CurlFetcherTest, AServerThatStopsSendingIsDropped) {
  zarvo::testing::Watchdog bound(std::chrono::seconds(30));
  tuf::CurlFetcherOptions options{"agent", server_->CAFile()};
  // One second keeps the test short, far inside the thirty seconds of the watchdog.
  options.low_speed_window = std::chrono::seconds(1);
  auto fetcher = tuf::NewCurlFetcher(options);
  ASSERT_TRUE(fetcher);
  Script({{{"status", 200}, {"body", "0123456789"}, {"stall_after_headers", true}}});
  auto status = (*fetcher)->Get(server_->standin().URL("/f"), 100,
                                [](std::string_view) { return tuf::Status{}; });
  ASSERT_FALSE(status);
  // Matching the text shows that the speed limit ended the transfer and not some other transport
  // failure.
  EXPECT_NE(status.error().Message().find("too slow"), std::string::npos)
      << status.error().Message();
  server_->standin().Reset();  // ends the stalled answer
}

TEST_F(CurlFetcherTest, TransportFailuresAreErrors) {
  Script({{{"drop", true}}});
  auto dropped = fetcher_->Get(server_->standin().URL("/f"), 100,
                               [](std::string_view) { return tuf::Status{}; });
  EXPECT_FALSE(dropped);
  // An authority the client does not trust.
  auto untrusting = tuf::NewCurlFetcher({"agent", "/nonexistent-ca.pem"});
  // Creating the fetcher succeeds even with a CA file that does not exist. The failure appears
  // only when a transfer is tried.
  ASSERT_TRUE(untrusting);
  // A good answer is scripted, so that the failed trust check is what makes the request fail.
  Script({{{"status", 200}, {"body", "x"}}});
  EXPECT_FALSE((*untrusting)->Get(server_->standin().URL("/f"), 100, [](std::string_view) {
    return tuf::Status{};
  }));
}

}  // namespace
