// Transfers: the retry policy over scripted attempts, and the HTTPS
// fetcher against the stand-in over loopback HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/support/loopback_listener.h"
#include "tests/support/proxy_environment.h"
#include "tests/support/watchdog.h"
#include "tests/tuf/repo_harness.h"
#include "tuf/internal.h"

namespace {

using nlohmann::json;
using zarvo::testing::At;
using zarvo::testing::FakeTime;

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

// A store failure keeps the store's own error as its cause when that is a
// store failure too; any other cause is left out, so the kind stays "store".
TEST(StoreErrorTest, KeepsAStoreCauseOnly) {
  const zarvo::Error store_cause = tuf::internal::StoreError("disk full");
  const zarvo::Error kept = tuf::internal::StoreError("storing root.json: disk full", store_cause);
  EXPECT_EQ(kept.Message(), "storing root.json: disk full");
  EXPECT_TRUE(kept.Is(store_cause));
  EXPECT_EQ(tuf::Classify(kept), tuf::FailureKind::kStore);

  const zarvo::Error other_cause = tuf::internal::VerificationError("bad signature");
  const zarvo::Error flat =
      tuf::internal::StoreError("storing root.json: bad signature", other_cause);
  EXPECT_FALSE(flat.Is(other_cause));
  EXPECT_EQ(tuf::Classify(flat), tuf::FailureKind::kStore);
}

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

class HTTPSFetcherTest : public zarvo::testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    auto fetcher = tuf::NewHTTPSFetcher({"agent/2.18.0", server_->CAFile()});
    ASSERT_TRUE(fetcher);
    fetcher_ = *fetcher;
  }
  void Script(const nlohmann::json& responses, const std::string& path = "/f") {
    server_->standin().Script({{"method", "GET"}, {"path", path}, {"responses", responses}});
  }

  std::shared_ptr<tuf::Fetcher> fetcher_;
};

TEST_F(HTTPSFetcherTest, StreamsTheBodyAndSendsOnlyTheUserAgent) {
  std::string body(200000, 'b');
  Script({{{"status", 200}, {"body", body}}});
  std::string received;
  size_t chunks = 0;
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
  for (const auto& [name, value] : headers.items()) {
    EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name;
  }
}

TEST_F(HTTPSFetcherTest, RefusesALongerContentLengthBeforeTheBody) {
  Script({{{"status", 200}, {"body", std::string(100, 'x')}}});
  bool called = false;
  auto status = fetcher_->Get(server_->standin().URL("/f"), 99, [&](std::string_view) {
    called = true;
    return tuf::Status{};
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(tuf::ErrBodyTooLarge));
  EXPECT_FALSE(called);
}

TEST_F(HTTPSFetcherTest, ReportsStatusesWithoutPassingErrorBodies) {
  Script({{{"status", 503}, {"body", "busy"}}, {{"status", 200}, {"body", "fine"}}});
  FakeTime time(At(2030, 1, 1));
  std::string received;
  auto result = tuf::internal::FetchWithRetry(*fetcher_, time.Get(), server_->standin().URL("/f"),
                                              100, [&](std::string_view chunk) -> tuf::Status {
                                                received.append(chunk);
                                                return {};
                                              });
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(received, "fine");
  EXPECT_EQ(time.slept, std::chrono::seconds(1));

  auto missing = fetcher_->Get(server_->standin().URL("/absent"), 100,
                               [](std::string_view) { return tuf::Status{}; });
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 404);
}

// A server that sends its headers and then nothing is dropped by the
// low-speed limit; without it the transfer would wait for ever.
TEST_F(HTTPSFetcherTest, AServerThatStopsSendingIsDropped) {
  zarvo::testing::Watchdog bound(std::chrono::seconds(30));
  tuf::HTTPSFetcherOptions options{"agent", server_->CAFile()};
  options.low_speed_window = std::chrono::seconds(1);
  auto fetcher = tuf::NewHTTPSFetcher(options);
  ASSERT_TRUE(fetcher);
  Script({{{"status", 200}, {"body", "0123456789"}, {"stall_after_headers", true}}});
  auto status = (*fetcher)->Get(server_->standin().URL("/f"), 100,
                                [](std::string_view) { return tuf::Status{}; });
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Message().find("too slow"), std::string::npos)
      << status.error().Message();
  server_->standin().Reset();  // ends the stalled answer
}

TEST_F(HTTPSFetcherTest, TransportFailuresAreErrors) {
  Script({{{"drop", true}}});
  auto dropped = fetcher_->Get(server_->standin().URL("/f"), 100,
                               [](std::string_view) { return tuf::Status{}; });
  EXPECT_FALSE(dropped);
  // An authority the client does not trust.
  auto untrusting = tuf::NewHTTPSFetcher({"agent", "/nonexistent-ca.pem"});
  ASSERT_TRUE(untrusting);
  Script({{{"status", 200}, {"body", "x"}}});
  EXPECT_FALSE((*untrusting)->Get(server_->standin().URL("/f"), 100, [](std::string_view) {
    return tuf::Status{};
  }));
}

// Redirects: a few, to any address, from https only to https. The plain
// http address is served (by the builder), so following it would succeed.
TEST_F(HTTPSFetcherTest, FollowsAFewHttpsRedirectsAndNeverDropsToPlainHttp) {
  json spec = zarvo::testing::BasicRepository();
  auto plain = server_->Serve(name_, spec);
  struct Case {
    const char* name;
    int https_hops;           // redirects through the stand-in before the last one
    bool last_to_plain_http;  // the last redirect goes to the builder's http address
    bool followed;
  } cases[] = {
      {"one https redirect", 1, false, true},        {"five https redirects", 5, false, true},
      {"six https redirects", 6, false, false},      {"https to plain http", 0, true, false},
      {"https, then to plain http", 2, true, false},
  };
  for (const auto& c : cases) {
    server_->standin().Reset();
    const std::string body = "the body";
    int hops = c.https_hops + (c.last_to_plain_http ? 1 : 0);
    for (int i = 0; i < hops; ++i) {
      std::string from = i == 0 ? "/f" : "/hop" + std::to_string(i);
      std::string to = server_->standin().URL("/hop" + std::to_string(i + 1));
      if (c.last_to_plain_http && i == hops - 1) to = plain->URL("/timestamp.json");
      Script({{{"status", 302}, {"headers", {{"Location", to}}}}}, from);
    }
    Script({{{"status", 200}, {"body", body}}}, hops == 0 ? "/f" : "/hop" + std::to_string(hops));
    std::string received;
    auto status = fetcher_->Get(server_->standin().URL("/f"), 100000,
                                [&](std::string_view chunk) -> tuf::Status {
                                  received.append(chunk);
                                  return {};
                                });
    if (c.followed) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
      EXPECT_EQ(*status, 200) << c.name;
      EXPECT_EQ(received, body) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_TRUE(status.error().Is(tuf::ErrRedirectRefused)) << status.error().Message();
      EXPECT_TRUE(received.empty()) << c.name;
    }
  }
  // Refused once, not retried.
  server_->standin().Reset();
  Script({{{"status", 302}, {"headers", {{"Location", plain->URL("/timestamp.json")}}}}});
  FakeTime time(At(2030, 1, 1));
  auto fetched =
      tuf::internal::FetchWithRetry(*fetcher_, time.Get(), server_->standin().URL("/f"), 100000,
                                    [](std::string_view) { return tuf::Status{}; });
  ASSERT_FALSE(fetched);
  EXPECT_EQ(tuf::Classify(fetched.error()), tuf::FailureKind::kTransfer);
  EXPECT_EQ(time.slept, std::chrono::milliseconds(0));
}

// An http:// proxy on loopback that opens CONNECT tunnels, one at a time,
// and records the head of every request it was sent.
class TunnelProxy {
 public:
  TunnelProxy() {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    listener_.StopAccepting();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void Serve() {
    for (;;) {
      auto [client, head] = listener_.AcceptRequestHead();
      if (client < 0) return;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      // "CONNECT 127.0.0.1:PORT HTTP/1.1"
      const auto colon = head.find(':');
      const int target = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
      int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(target));
      if (head.starts_with("CONNECT 127.0.0.1:") &&
          ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (::write(client, established.data(), established.size()) > 0) Relay(client, upstream);
      } else {
        const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(client, refused.data(), refused.size());
      }
      ::close(upstream);
      ::close(client);
    }
  }
  // Copies both ways until either side closes (or the proxy ends).
  void Relay(int a, int b) {
    char buffer[65536];
    for (;;) {
      pollfd fds[] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) return;
      if ((fds[2].revents & (POLLHUP | POLLERR)) != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  zarvo::testing::LoopbackListener listener_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// The update repository is reached through the administrator's proxy: a
// CONNECT tunnel with the proxy's credentials, TLS to the repository inside
// it; no_proxy names the hosts reached directly.
TEST_F(HTTPSFetcherTest, ReachesTheRepositoryThroughTheProxyOfTheEnvironment) {
  zarvo::testing::Watchdog bound(std::chrono::seconds(30));
  TunnelProxy proxy;
  const std::string proxy_url = "http://agent%40x:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  const std::string url = server_->standin().URL("/f");
  const std::string authority = url.substr(8, url.find('/', 8) - 8);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    bool through_proxy;
  } cases[] = {
      {"https_proxy", {{"https_proxy", proxy_url}}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy_url}}, true},
      {"all_proxy", {{"all_proxy", proxy_url}}, true},
      {"only http_proxy", {{"http_proxy", proxy_url}}, false},
      {"no_proxy names the host",
       {{"https_proxy", proxy_url}, {"no_proxy", "x.example,127.0.0.1"}},
       false},
      {"no_proxy *", {{"https_proxy", proxy_url}, {"NO_PROXY", "*"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->standin().Reset();
    Script({{{"status", 200}, {"body", "through"}}});
    const size_t before = proxy.Heads().size();
    zarvo::testing::ProxyEnvironment environment(c.environment);
    auto fetcher = tuf::NewHTTPSFetcher({"agent", server_->CAFile()});
    ASSERT_TRUE(fetcher);
    std::string received;
    auto status = (*fetcher)->Get(url, 100, [&](std::string_view chunk) -> tuf::Status {
      received.append(chunk);
      return {};
    });
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(received, "through");
    auto heads = proxy.Heads();
    if (!c.through_proxy) {
      EXPECT_EQ(heads.size(), before);
      continue;
    }
    ASSERT_EQ(heads.size(), before + 1);
    EXPECT_EQ(heads.back(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nProxy-Authorization: Basic YWdlbnRAeDpzM2NyZXQ=\r\n\r\n");
  }
  // A proxy that refuses the tunnel is a transport failure that says so.
  zarvo::testing::ProxyEnvironment environment(
      {{"https_proxy", "127.0.0.1:" + std::to_string(proxy.port())}});
  auto fetcher = tuf::NewHTTPSFetcher({"agent", server_->CAFile()});
  ASSERT_TRUE(fetcher);
  auto refused = (*fetcher)->Get("https://repository.invalid/f", 100,
                                 [](std::string_view) { return tuf::Status{}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "CONNECT tunnel failed, response 403");
}

TEST(TransferDeadlineTest, TheBoundAtTheMinimumRateAndNeverBelowTheFloor) {
  using std::chrono::milliseconds;
  struct Case {
    uint64_t max_length;
    uint64_t rate;
    milliseconds floor;
    milliseconds deadline;
  } cases[] = {
      {512000, 16384, milliseconds(60000), milliseconds(60000)},          // a root: the floor
      {16384, 16384, milliseconds(60000), milliseconds(60000)},           // a timestamp
      {100ull << 20, 16384, milliseconds(60000), milliseconds(6400000)},  // 100 MiB: 6,400 s
      {1500, 1000, milliseconds(0), milliseconds(1500)},
      {UINT64_MAX, 1, milliseconds(1000), milliseconds(1ll << 27)},  // capped, no overflow
      {100, 0, milliseconds(0), milliseconds(100000)},               // a zero rate counts as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuf::TransferDeadline(c.max_length, c.rate, c.floor), c.deadline) << c.max_length;
  }
}

}  // namespace
