/*
 * Runs the registration check against a fake environment and scripted HTTP answers, and compares
 * the exit status with the exact text printed. Tests change the fixture's configuration, node key
 * or answers and then call Run, which copies the first two into the environment and starts with
 * empty output. Recorded requests and pauses are not cleared by Run, so a test with several runs
 * sees them add up. The request encoding and the time limit are tested by calling
 * EncodeCheckRequest and checkRegistrationUsing directly.
 */
#include "cli/check_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"

namespace zarvo::cli {
namespace {

using namespace std::chrono_literals;

// The fake daemon finds its answers by query text, so these must equal the queries the code sends,
// down to the semicolon.
const std::string kUUIDQuery = "select uuid from osquery_info;";
const std::string kNodeKeyQuery = "select node_key from osquery_info;";
// What a run prints once the device's identity is read: the osquery client's
// progress line, then the identifier.
const std::string kIdentified =
    "Succeeded in creating a new osquery client\nComputer UUID: UUID-1\n";

class CheckRegistrationTest : public ::testing::Test {
 protected:
  // The identity is answered once for the whole test. The client is made when the environment asks
  // for it, so answers set later in a test still count.
  CheckRegistrationTest() {
    env_.osquery.AnswerRow(kUUIDQuery, {{"uuid", "UUID-1"}});
    env_.pinned_client = [this] { return http_.ClientResult(); };
  }
  // Copies the fixture's current values into the environment before the check, so a change to
  // config_ or node_key_ takes effect at the next Run. The failure is stored after the row under
  // the same query and so replaces it.
  int Run(int attempts) {
    out_.str("");
    env_.config = config_;
    env_.osquery.AnswerRow(kNodeKeyQuery, {{"node_key", node_key_}});
    if (node_key_error_) env_.osquery.answers[kNodeKeyQuery] = Fail(Error::Plain(*node_key_error_));
    return RunRegistrationCheck(attempts, env_, out_);
  }
  // The node key is read afresh on every attempt.
  int NodeKeyLookups() {
    auto queries = env_.osquery.Queries();
    return static_cast<int>(std::count(queries.begin(), queries.end(), kNodeKeyQuery));
  }

  // A configuration that passes each test before the first request; tests then spoil one part of
  // it at a time.
  helpers::ConfigResult config_ = [] {
    helpers::ConfigResult r;
    r.path = "/etc/zarvo.conf";
    r.config.AgentKey = "AGENTKEY";
    r.config.OwnerEmail = "owner@example.com";
    r.config.Region = regions::kEU;
    r.config.ActivationRequestedNonce = 1700000000000;
    return r;
  }();
  // While set, this wins over node_key_.
  std::optional<std::string> node_key_error_;
  std::string node_key_ = "NODEKEY";
  zarvo::testing::FakeHttp http_;
  zarvo::testing::FakeEnv env_;
  std::ostringstream out_;
};

TEST_F(CheckRegistrationTest, RegisteredOnFirstAttempt) {
  EXPECT_EQ(Run(1), 0);
  EXPECT_EQ(out_.str(), kIdentified + "This agent is registered \u2713\n");
  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, regions::OsqueryURL(regions::kEU) + "/check-registration");
  // Compared byte for byte, which pins the name order, the compact form and the nonce being a
  // text.
  EXPECT_EQ(requests[0].body,
            R"({"activation_requested_nonce":"1700000000000","enroll_secret":"AGENTKEY",)"
            R"("hardware_uuid":"UUID-1","node_key":"NODEKEY","owner_email":"owner@example.com"})");
  // Without a deadline a silent server could hold the command up indefinitely.
  EXPECT_TRUE(requests[0].context.Deadline().has_value());
}

// One scripted answer, with the exit status and the printed line it must lead to.
struct AnswerCase {
  const char* name;
  zarvo::testing::FakeAnswer answer;
  int status;
  std::string line;  // the per-attempt line ("" when registered)
};

class CheckAnswerTest : public CheckRegistrationTest,
                        public ::testing::WithParamInterface<AnswerCase> {};

// One answer is scripted for two attempts, and the failure line is expected twice, so the fake
// must repeat its answer. Registered cases end after the status comparison.
TEST_P(CheckAnswerTest, ReasonCodes) {
  http_.answers = {GetParam().answer};
  EXPECT_EQ(Run(2), GetParam().status);
  if (GetParam().status == 0) return;
  std::string line = GetParam().line + "\n";
  EXPECT_EQ(out_.str(),
            kIdentified + line + line +
                "This agent is not registered. Run 'zarvo-cli register' to start sending data to "
                "Zarvo.\n");
  // Two attempts have one pause between them and none after the last.
  EXPECT_EQ(env_.Sleeps(), std::vector<std::chrono::milliseconds>{5s});
}

// The cases pin how an answer is classed: a 200 with {} or null is registered, the status key
// matches in any case while its value does not, and a failure without a status reports the HTTP
// code. The last argument names each case; GoogleTest accepts letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckAnswerTest,
    ::testing::Values(
        AnswerCase{"ok_empty_object", {200, "{}"}, 0, ""},
        AnswerCase{"ok_null", {200, "null"}, 0, ""},
        AnswerCase{"invalid_domain",
                   {403, R"({"status":"INVALID_DOMAIN"})"},
                   104,
                   "104 - registration failed: error code INVALID_DOMAIN"},
        AnswerCase{"unsupported_domain",
                   {403, R"({"status":"UNSUPPORTED_DOMAIN"})"},
                   104,
                   "104 - registration failed: error code UNSUPPORTED_DOMAIN"},
        AnswerCase{"domain_mismatch",
                   {403, R"({"status":"DOMAIN_MISMATCH"})"},
                   103,
                   "103 - registration failed: error code DOMAIN_MISMATCH"},
        AnswerCase{"status_key_in_another_case",
                   {403, R"({"Status":"DOMAIN_MISMATCH"})"},
                   103,
                   "103 - registration failed: error code DOMAIN_MISMATCH"},
        AnswerCase{"lower_case_status",
                   {403, R"({"status":"invalid_domain"})"},
                   107,
                   "107 - registration failed: error code invalid_domain"},
        AnswerCase{"server_error_object",
                   {500, "{}"},
                   100,
                   "100 - registration failed: request error 500"},
        AnswerCase{"server_error_null",
                   {500, "null"},
                   100,
                   "100 - registration failed: request error 500"},
        AnswerCase{"transport",
                   zarvo::testing::FakeAnswer::Transport("Post \"x\": connection refused"), 106,
                   "106 - could not check registration: failed to fetch enrollment status (Post "
                   "\"x\": connection refused)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 200 is not enough by itself: the body has to decode as JSON first.
TEST_F(CheckRegistrationTest, EmptyBodyIsAnInvalidResponse) {
  http_.answers = {{200, ""}};
  EXPECT_EQ(Run(1), 100);
  EXPECT_THAT(out_.str(),
              ::testing::HasSubstr("100 - could not check registration: invalid response ("));
}

// Lines from failed attempts stay in the output, yet the final success alone sets the status to 0.
TEST_F(CheckRegistrationTest, ThirdAttemptSucceeds) {
  http_.answers = {{403, R"({"status":"DOMAIN_MISMATCH"})"}, {500, "{}"}, {200, "{}"}};
  EXPECT_EQ(Run(3), 0);
  EXPECT_EQ(out_.str(), kIdentified +
                            "103 - registration failed: error code DOMAIN_MISMATCH\n"
                            "100 - registration failed: request error 500\n"
                            "This agent is registered \u2713\n");
  // Pauses follow the first and second attempts; the third succeeds and ends the loop.
  EXPECT_EQ(env_.Sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  EXPECT_EQ(NodeKeyLookups(), 3);  // read afresh on every attempt
}

// The codes are 103, 104 and 100 in turn. The expected 100 is neither the first nor the highest,
// so it can only be the last.
TEST_F(CheckRegistrationTest, StatusIsTheLastAttemptsCode) {
  http_.answers = {{403, R"({"status":"DOMAIN_MISMATCH"})"},
                   {403, R"({"status":"INVALID_DOMAIN"})"},
                   {500, "{}"}};
  EXPECT_EQ(Run(3), 100);
}

// The asked field tells whether a request is expected to reach the service.
struct AttemptCase {
  int attempts;
  int status;
  bool asked;
};

// The refused counts still print the identity line, which shows that the bounds are tested after
// the identity is read. Both edges, 1 and 20, are accepted.
TEST_F(CheckRegistrationTest, AttemptBoundsComeAfterUUIDAndConfig) {
  for (AttemptCase c :
       {AttemptCase{21, 100, false}, AttemptCase{-1, 100, false}, AttemptCase{0, 100, false},
        AttemptCase{20, 0, true}, AttemptCase{1, 0, true}}) {
    // Requests add up over the loop's runs, so growth is measured instead of a total.
    size_t before = http_.Requests().size();
    EXPECT_EQ(Run(c.attempts), c.status) << c.attempts;
    EXPECT_EQ(http_.Requests().size() > before, c.asked) << c.attempts;
    if (!c.asked) {
      EXPECT_EQ(out_.str(), kIdentified + "Attempts cannot be below 1 or more than 20\n");
    }
  }
}

// Walks through the early exits in the order the code reaches them, undoing the daemon and
// configuration errors so that the next run gets further.
TEST_F(CheckRegistrationTest, EarlyEnds) {
  // No daemon: every one of the identity's 20 openings fails, then the check ends.
  env_.osquery.open_error = Error::Plain("x");
  std::string progress;
  for (int i = 0; i < 20; ++i) progress += "Attempt to get new osquery client did not succeed x\n";
  EXPECT_EQ(Run(1), 101);
  EXPECT_EQ(
      out_.str(),
      progress +
          "could not check registration: failed to get uuid - Couldn't communicate with Zarvo "
          "Device Monitor: x\n");
  env_.osquery.open_error.reset();

  config_.error = Error::Plain("/etc/zarvo.conf not found");
  EXPECT_EQ(Run(1), 102);
  EXPECT_EQ(out_.str(), kIdentified +
                            "could not check registration: failed to read config - "
                            "/etc/zarvo.conf not found\n");
  config_.error.reset();

  // Owner and region are both empty, but the report names OwnerEmail because it is tested first.
  // The 21 attempts would give 100 if the bounds came earlier.
  config_.config.OwnerEmail = "";
  config_.config.Region = regions::Region();
  EXPECT_EQ(Run(21), 102);  // configuration tests come before the attempt bounds
  EXPECT_EQ(out_.str(), kIdentified + "could not check registration: OwnerEmail is missing\n");

  // Owner and region are still empty here, so this also shows that the dummy token is looked at
  // before the missing values.
  config_.config.AgentKey = "DUMMY_TOKEN";
  EXPECT_EQ(Run(1), 0);
  EXPECT_EQ(out_.str(), kIdentified + "Skipping registration check.\n");
  // Covers all the runs above: none of them got as far as a request.
  EXPECT_TRUE(http_.Requests().empty());
}

TEST_F(CheckRegistrationTest, MockNodeKeyAndNodeKeyFailure) {
  node_key_ = "MOCK";
  // Three attempts are allowed, but the skip line appears once: a mock key ends the loop as a
  // success and leaves out the "registered" line.
  EXPECT_EQ(Run(3), 0);
  EXPECT_EQ(out_.str(), kIdentified + "Skipping registration check.\n");
  EXPECT_TRUE(http_.Requests().empty());

  // The node key is still "MOCK", but the lookup now fails before its value can be seen.
  node_key_error_ = "gone";
  EXPECT_EQ(Run(1), 100);
  EXPECT_THAT(out_.str(),
              ::testing::HasSubstr("could not check registration: failed to read nodeKey - Error "
                                   "communicating with osqueryd.: gone\n"));
}

TEST_F(CheckRegistrationTest, NonceIsATextAndZeroWhenUnset) {
  config_.config.ActivationRequestedNonce = 0;
  auto body = nlohmann::json::parse(EncodeCheckRequest(config_.config, "U", "N"));
  // A JSON number 0 would not equal the text "0", so this tests the type as well as the value.
  EXPECT_EQ(body["activation_requested_nonce"], "0");
  // The sign is kept for a negative nonce.
  config_.config.ActivationRequestedNonce = -5000;
  body = nlohmann::json::parse(EncodeCheckRequest(config_.config, "U", "N"));
  EXPECT_EQ(body["activation_requested_nonce"], "-5000");
}

TEST_F(CheckRegistrationTest, DeadlineCountsAsTransportFailure) {
  // The answer is held back, so the 100 ms limit is what ends the request.
  http_.Hold();
  auto result =
      checkRegistrationUsing(http_.Client(), regions::kUS, "U", "N", config_.config, 100ms);
  // Released before the assertions, since a failing ASSERT leaves the test at once and would skip
  // it.
  http_.Release();
  ASSERT_FALSE(result);
  // The code is read from the typed record, the way RunRegistrationCheck does it, and not parsed
  // from the message.
  const auto* record = result.error().As<registrationError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->errorCode, 106);
  EXPECT_THAT(result.error().Message(), ::testing::HasSubstr("context deadline exceeded"));
}

}  // namespace
}  // namespace zarvo::cli
