/*
 * Tests the sender against a fake env and fake HTTP service, from the exact bytes of a request to
 * the end of a sender with many sends running. Most cases call blockingSendMessage directly, so
 * the outcome is known on return and the recorded requests can be read at once. Cases about
 * counting, waiting and races go through sendMessage and hold the service's answers to keep sends
 * pending. The rate-limit cases work on a real file in a temporary directory and move the env's
 * clock instead of waiting an hour.
 */
#include "foundation/telemetry/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <system_error>
#include <thread>

#include "foundation/buildflags/buildflags.h"
#include "foundation/files/files.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace zarvo::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The shell's answer for one hardware UUID.
std::string ShellRows(const std::string& uuid) { return "[{\"uuid\": \"" + uuid + "\"}]"; }

// Wires the fake env to the fake service and to a queue of shell answers. The members are built in
// order, and env_ needs the path of dir_, so dir_ must stay declared before it.
class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    // Any root-owned program in a program directory passes the vetting of
    // the shell; the fake env runs nothing and gives the answers below.
    env_.places.osqueryd = "/usr/bin/true";
    env_.run_program = [this](const exec::Command&) -> Result<std::string> {
      // Each run takes one answer from the front, and an empty queue gives a result without rows.
      // The queue has no lock, so the tests with concurrent lookups install their own function.
      if (uuid_answers_.empty()) return std::string("[]");  // "invalid result set"
      std::string next = uuid_answers_.front();
      uuid_answers_.erase(uuid_answers_.begin());
      return ShellRows(next);
    };
    env_.pinned_client = [this] { return http_.ClientResult(); };
    env_.config = Config(regions::kAUS);
    // The rate-limit file's times are the real ones.
    env_.now = std::chrono::system_clock::now();
  }

  static helpers::ConfigResult Config(regions::Region region) {
    helpers::ConfigResult result;
    result.config.Region = region;
    return result;
  }

  // Parses each recorded request body, in the order the service recorded them. Call it once the
  // sends have ended.
  std::vector<nlohmann::json> Bodies() {
    std::vector<nlohmann::json> bodies;
    for (const auto& r : http_.Requests()) bodies.push_back(nlohmann::json::parse(r.body));
    return bodies;
  }

  zarvo::testing::TempDir dir_;
  zarvo::testing::FakeEnv env_{dir_.path()};
  zarvo::testing::FakeHttp http_;
  std::vector<std::string> uuid_answers_ = {"HW-UUID"};
};

// The caller's "version" and "message" give way to the agent's values, while "err", which the
// agent does not set, passes through.
TEST_F(SenderTest, WireFormatSetsFieldsAndEscapes) {
  Sender sender(env_, "prod");
  ASSERT_TRUE(sender.blockingSendMessage(
      nullptr, Severity::kInfo, "a <b> & c",
      Fields{{"version", "caller"}, {"message", "caller"}, {"err", "kept"}}, RateLimit::kBypassed));
  ASSERT_EQ(http_.Requests().size(), 1u);
  const http::Request request = http_.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, regions::OsqueryURL(regions::kAUS) + "/betatelemetry");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "Content-Type");
  EXPECT_EQ(request.headers[0].value, "application/json");
  // Compares the whole body, so key order, spacing and escapes are all fixed. The expected os and
  // arch are those of a linux amd64 build.
  EXPECT_EQ(request.body,
            "{\"data\":{\"arch\":\"amd64\",\"environment\":\"prod\",\"err\":\"kept\","
            "\"hardware_uuid\":\"HW-UUID\",\"message\":\"a \\u003cb\\u003e \\u0026 c\","
            "\"os\":\"linux\",\"service\":\"zarvo-agent\",\"severity\":\"info\",\"version\":\"" +
                std::string(buildflags::Version) + "\"}}");
}

// A field that the sender newly sets itself belongs in this table too, or its precedence over the
// caller's value goes untested.
TEST_F(SenderTest, EveryAgentOwnedFieldReplacesTheCallersValue) {
  const std::pair<std::string, std::string> owned[] = {
      {"hardware_uuid", "HW-UUID"},
      {"severity", "error"},
      {"message", "the message"},
      {"service", "zarvo-agent"},
      {"environment", "dev"},
      {"version", std::string(buildflags::Version)},
      {"os", "linux"},
      {"arch", "amd64"},
  };
  Fields caller;
  // Gives each owned key a wrong value first, so a key the sender failed to overwrite would show
  // up below.
  for (const auto& [key, value] : owned) caller[key] = "from the caller";
  Sender sender(env_, "dev");
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kError, "the message", caller,
                                         RateLimit::kBypassed));
  const nlohmann::json data = Bodies().at(0)["data"];
  for (const auto& [key, value] : owned) EXPECT_EQ(data[key], value) << key;
}

TEST_F(SenderTest, ProdAllowsOneRateLimitedSendPerHour) {
  Sender sender(env_, "prod");
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "first", std::nullopt,
                                         RateLimit::kApplied));
  // The file was touched a moment ago in real time, so one minute on the env's clock is well
  // inside the window.
  env_.Advance(1min);
  auto second = sender.blockingSendMessage(nullptr, Severity::kInfo, "second", std::nullopt,
                                           RateLimit::kApplied);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "attempted to send too many messages in an hour");
  // The refused send made no request, so only the first body is there.
  EXPECT_EQ(Bodies().size(), 1u);
  // Another process's touch an hour and a second ago no longer counts.
  env_.Advance(1h);
  // The two advances add up to 61 minutes, which puts the first touch outside the one-hour window.
  EXPECT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "third", std::nullopt,
                                         RateLimit::kApplied));
}

// Outside "prod" a recent touch does not refuse the second send, but the file is still written.
TEST_F(SenderTest, OtherEnvironmentsSendEveryMessageAndStillTouch) {
  Sender sender(env_, "dev");
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "first", std::nullopt,
                                         RateLimit::kApplied));
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "second", std::nullopt,
                                         RateLimit::kApplied));
  EXPECT_EQ(Bodies().size(), 2u);
  EXPECT_TRUE(helpers::FileExists(dir_.Join("lastTelemetryAttempt")));
}

TEST_F(SenderTest, UnlimitedSendNeitherReadsNorTouchesTheFile) {
  Sender sender(env_, "prod");
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "limited", std::nullopt,
                                         RateLimit::kApplied));
  // The limited send above has created the file, so there is a time to read.
  auto touched = *helpers::lastModifiedTime(dir_.Join("lastTelemetryAttempt"));
  // Lets real time pass, so that a touch by the next send would leave a different time.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "free", std::nullopt,
                                         RateLimit::kBypassed));
  EXPECT_EQ(*helpers::lastModifiedTime(dir_.Join("lastTelemetryAttempt")), touched);
  EXPECT_EQ(Bodies().size(), 2u);

  // Without the agent directory the unlimited send is not stopped by the file.
  env_.places.telemetry_attempt_file = dir_.Join("missing/lastTelemetryAttempt");
  Sender without_dir(env_, "prod");
  // The limited send has to touch a file whose directory does not exist and fails there; the
  // unlimited one below skips that step.
  EXPECT_FALSE(without_dir.blockingSendMessage(nullptr, Severity::kInfo, "x", std::nullopt,
                                               RateLimit::kApplied));
  EXPECT_TRUE(without_dir.blockingSendMessage(nullptr, Severity::kInfo, "y", std::nullopt,
                                              RateLimit::kBypassed));
}

// The file is touched before the request is made, so the refused connection still uses up the
// hour's attempt.
TEST_F(SenderTest, FailedSendStillCountsAgainstTheLimit) {
  http_.answers = {zarvo::testing::FakeAnswer::Transport("Post \"x\": connection refused")};
  Sender sender(env_, "prod");
  EXPECT_FALSE(sender.blockingSendMessage(nullptr, Severity::kInfo, "offline", std::nullopt,
                                          RateLimit::kApplied));
  auto again = sender.blockingSendMessage(nullptr, Severity::kInfo, "again", std::nullopt,
                                          RateLimit::kApplied);
  EXPECT_EQ(again.error().Message(), "attempted to send too many messages in an hour");
}

// An empty result is not cached. The first send therefore goes out as "UNKNOWN", the second looks
// again and finds "LATER", and the third takes it from the cache.
TEST_F(SenderTest, UnknownHardwareUUIDIsRetriedByTheNextSend) {
  uuid_answers_ = {};
  Sender sender(env_, "dev");
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "one", std::nullopt,
                                         RateLimit::kBypassed));
  uuid_answers_ = {"LATER"};
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "two", std::nullopt,
                                         RateLimit::kBypassed));
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "three", std::nullopt,
                                         RateLimit::kBypassed));
  auto bodies = Bodies();
  EXPECT_EQ(bodies[0]["data"]["hardware_uuid"], "UNKNOWN");
  EXPECT_EQ(bodies[1]["data"]["hardware_uuid"], "LATER");
  EXPECT_EQ(bodies[2]["data"]["hardware_uuid"], "LATER");
  // Three sends but two shell runs: a third run would have met the empty queue.
  EXPECT_EQ(env_.Commands().size(), 2u);
}

// Many sends at once look the hardware UUID up once: the others wait for
// that lookup and take its result.
TEST_F(SenderTest, ConcurrentSendsLookTheHardwareUUIDUpOnceAtATime) {
  zarvo::testing::Watchdog bound(30s);
  constexpr int kSends = 8;
  std::atomic<int> lookups{0};
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  env_.run_program = [&](const exec::Command&) -> Result<std::string> {
    ++lookups;
    int now = ++running;
    int most = most_at_once.load();
    // Raises the recorded maximum to this thread's count. A failed exchange reloads `most`, so the
    // loop ends once another thread has stored a value at least as high.
    while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
    }
    // Long enough for every send to reach its lookup.
    std::this_thread::sleep_for(300ms);
    --running;
    return ShellRows("HW-UUID");
  };
  env_.config = helpers::ConfigResult{};
  {
    // The sender's end waits for the eight sends, so the counters and bodies below are final and
    // the locals captured by reference are still alive while they run.
    Sender sender(env_, "dev");
    for (int i = 0; i < kSends; ++i) {
      sender.sendMessage(nullptr, Severity::kInfo, "at once", std::nullopt, RateLimit::kBypassed);
    }
  }
  EXPECT_EQ(most_at_once.load(), 1);
  // One run for eight sends: the other seven found the cache filled, before or after waiting for
  // the lookup lock.
  EXPECT_EQ(lookups.load(), 1);
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), static_cast<size_t>(kSends));
  for (const auto& body : bodies) EXPECT_EQ(body["data"]["hardware_uuid"], "HW-UUID");
}

// The address is cached per sender, so a region changed later has no effect on one that has
// already sent.
TEST_F(SenderTest, TelemetryAddressIsFixedAfterTheFirstSend) {
  Sender sender(env_, "dev");
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "one", std::nullopt,
                                         RateLimit::kBypassed));
  env_.config = Config(regions::kEU);  // the configuration changes during the process's life
  ASSERT_TRUE(sender.blockingSendMessage(nullptr, Severity::kInfo, "two", std::nullopt,
                                         RateLimit::kBypassed));
  EXPECT_EQ(http_.Requests()[1].url, regions::OsqueryURL(regions::kAUS) + "/betatelemetry");
}

// "error" carries the whole chain of messages and "cause" the innermost one alone, while the
// caller's "exitStatus" is kept.
TEST_F(SenderTest, ErrorFieldsCarryDetailCauseAndMessage) {
  zarvo::Error root = zarvo::Error::Plain("permission denied");
  zarvo::Error wrapped = zarvo::Error::Wrap(root, "could not create pid file");
  Fields fields = ErrorFields(wrapped, Fields{{"exitStatus", "1"}});
  EXPECT_EQ(fields["error"], "could not create pid file: permission denied");
  EXPECT_EQ(fields["cause"], "permission denied");
  EXPECT_THAT(fields["detail"], HasSubstr("could not create pid file: permission denied"));
  EXPECT_THAT(fields["detail"], HasSubstr("\tat "));
  EXPECT_EQ(fields["exitStatus"], "1");

  // Without an error there is no "cause" or "error" key, and absent caller fields count as an
  // empty set.
  Fields none = ErrorFields(std::nullopt, std::nullopt);
  EXPECT_EQ(none, (Fields{{"detail", "<nil>"}}));
}

TEST_F(SenderTest, BlockUntilSendsReturnsAtOnceOrAfterTheLimit) {
  Sender sender(env_, "dev");
  EXPECT_TRUE(sender.BlockUntilTelemetrySends(10s));  // nothing pending: at once

  // Keeps the request unanswered, so the send stays pending past the 100 ms limit; its own
  // deadline is the default 30 seconds.
  http_.Hold();
  sender.sendMessage(nullptr, Severity::kInfo, "held", std::nullopt, RateLimit::kBypassed);
  // Needs no wait, because the count is raised before sendMessage returns.
  EXPECT_EQ(sender.Pending(), 1);
  auto waited = sender.BlockUntilTelemetrySends(100ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "timed out waiting for telemetry to send");
  http_.Release();
  EXPECT_TRUE(sender.BlockUntilTelemetrySends(10s));
  EXPECT_EQ(sender.Pending(), 0);
}

TEST_F(SenderTest, SendToAServerThatNeverAnswersEndsAtItsDeadline) {
  zarvo::testing::Watchdog bound(10s);
  // The 200 ms deadline replaces the 30-second default, so the held request fails quickly.
  Sender sender(env_, "dev", 200ms);
  http_.Hold();
  auto sent = sender.blockingSendMessage(nullptr, Severity::kInfo, "unanswered", std::nullopt,
                                         RateLimit::kBypassed);
  http_.Release();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrDeadlineExceeded)) << sent.error().Message();
}

TEST_F(SenderTest, SendThatCannotStartIsDroppedAndNotCounted) {
  // Throws the kind of exception std::thread throws when no thread can be had. sendMessage must
  // catch it and take back its count, or the waits below and the destructor would never see zero.
  Sender sender(env_, "dev", kSendDeadline, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_NO_THROW(
      sender.sendMessage(nullptr, Severity::kInfo, "lost", std::nullopt, RateLimit::kBypassed));
  EXPECT_EQ(sender.Pending(), 0);
  EXPECT_TRUE(sender.BlockUntilTelemetrySends(0ms));
  EXPECT_TRUE(http_.Requests().empty());
}

// Sends started from many threads at once share the caches and the
// rate-limit file; a sender that ends while they are still waiting for the
// service waits for every one of them.
TEST_F(SenderTest, SenderEndingWhileConcurrentSendsRunWaitsForThemAll) {
  zarvo::testing::Watchdog bound(30s);
  constexpr int kThreads = 8;
  constexpr int kSendsPerThread = 5;
  constexpr int kFailedLookups = 3;
  std::atomic<int> lookups{0};
  // The first lookups fail, so the cache is filled while sends race for it.
  env_.run_program = [&lookups](const exec::Command&) -> Result<std::string> {
    if (lookups++ < kFailedLookups) return std::string("[]");
    return ShellRows("HW-UUID");
  };
  env_.config = helpers::ConfigResult{};
  http_.Hold();
  {
    // Declared before the sender so that it is destroyed, and joined, after it. In the other order
    // the join would come first, and the service would already be released when the sender began
    // to wait.
    std::jthread releaser;
    Sender sender(env_, "dev");
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&sender] {
        for (int i = 0; i < kSendsPerThread; ++i) {
          sender.sendMessage(nullptr, Severity::kInfo, "concurrent", std::nullopt,
                             i % 2 == 0 ? RateLimit::kBypassed : RateLimit::kApplied);
        }
      });
    }
    // Joins the callers, so all 40 sends are counted before the release is scheduled and the
    // sender starts to end.
    callers.clear();
    releaser = std::jthread([this] {
      std::this_thread::sleep_for(100ms);
      http_.Release();
    });
  }  // the sender ends here, before the releaser is joined
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), static_cast<size_t>(kThreads * kSendsPerThread));
  int unknown = 0;
  for (const auto& body : bodies) {
    const std::string uuid = body["data"]["hardware_uuid"];
    if (uuid == "UNKNOWN") {
      ++unknown;
    } else {
      EXPECT_EQ(uuid, "HW-UUID");
    }
  }
  // Lookups run one at a time and a failed one leaves just its own send without a UUID, so three
  // failures give at most three "UNKNOWN" bodies.
  EXPECT_LE(unknown, kFailedLookups);
}

}  // namespace
}  // namespace zarvo::telemetry
