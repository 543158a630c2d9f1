#include "cli/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"

namespace zarvo::cli {
namespace {

using namespace std::chrono_literals;

// Substitute steps that record what registration asked of them.
class FakeDependencies : public RegisterDependencies {
 public:
  // Holds one entry per step, with its arguments, in call order. Comparing the whole list also
  // proves that later steps were not reached.
  std::vector<std::string> calls;
  bool enrolled = true;
  // While this is unset, decoding fails, which stands for an unusable key.
  std::optional<helpers::DecodedRegistrationKey> key;
  bool config_ok = true;
  regions::Region config_region;
  std::optional<Error> register_error;

  Status CheckEnrolled() override {
    calls.push_back("check-enrolled");
    if (enrolled) return {};
    return Fail(Error::Plain("node key missing. not yet registered"));
  }
  Result<helpers::DecodedRegistrationKey> DecodeRegistrationKey(const std::string& k) override {
    // Recorded before the outcome is chosen, so a failing step appears in the list as well.
    calls.push_back("decode " + k);
    if (key) return *key;
    return Fail(Error::Plain("missing AGENT_KEY in registration key"));
  }
  helpers::ConfigResult GetConfig() override {
    calls.push_back("config");
    helpers::ConfigResult result;
    result.path = "/etc/zarvo.conf";
    // The region is filled in even when config_ok is false, so the code under test has to look at
    // the error first.
    result.config.Region = config_region;
    if (!config_ok) result.error = Error::Plain("/etc/zarvo.conf not found");
    return result;
  }
  Status RegisterWithSecret(const regions::Region& region, const std::string& secret,
                            const std::string& email) override {
    // An empty region leaves two spaces after "register", as the expected lists below show.
    calls.push_back("register " + region.str() + " " + secret + " " + email);
    if (register_error) return Fail(*register_error);
    return {};
  }
};

TEST(TestableRegisterTest, DummyTokenSkipsEverythingEvenWithAKey) {
  FakeDependencies deps;
  auto result = TestableRegister("KEY", "DUMMY_TOKEN", "e", true, deps);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(ErrSkipRegistration));
  // Neither the enrolment check nor the configuration may be touched, although check_enrolled is
  // true.
  EXPECT_TRUE(deps.calls.empty());
  // Only the exact text counts.
  for (const char* near_miss : {"dummy_token", "DUMMY_TOKEN "}) {
    // A different case or a trailing space makes it an ordinary secret, which is registered as
    // usual.
    FakeDependencies other;
    EXPECT_TRUE(TestableRegister("", near_miss, "e", false, other)) << near_miss;
  }
}

// One row of the table: the arguments, the state of the fake steps, then the expected text and
// calls. Each row runs with check_enrolled set to true.
struct Outcome {
  const char* name;
  std::string key;
  std::string secret;
  std::string email;
  bool enrolled;
  bool config_ok;
  std::optional<helpers::DecodedRegistrationKey> decoded;
  regions::Region config_region;
  std::string expected;  // error text, or "ok <email>"
  std::vector<std::string> expected_calls;
};

class TestableRegisterOutcomes : public ::testing::TestWithParam<Outcome> {};

TEST_P(TestableRegisterOutcomes, DecidesInOrder) {
  const Outcome& o = GetParam();
  FakeDependencies deps;
  deps.enrolled = o.enrolled;
  deps.config_ok = o.config_ok;
  deps.key = o.decoded;
  deps.config_region = o.config_region;
  auto result = TestableRegister(o.key, o.secret, o.email, true, deps);
  // Success and failure are folded into one text, so a row needs a single expectation for both.
  EXPECT_EQ(result ? "ok " + *result : result.error().Message(), o.expected);
  EXPECT_EQ(deps.calls, o.expected_calls);
}

// Its secret and owner differ from the "S" and "E" used as arguments, so the recorded call shows
// which source was used.
const helpers::DecodedRegistrationKey kEuKey{"KEY-SECRET", "owner@key.example", regions::kEU};

// The expected calls show where each case stops. A missing enrolment ends after one step and an
// unreadable configuration after two. A missing secret or e-mail address is found only after the
// configuration was read. With a key, decoding comes third and a region mismatch ends there. In
// that mismatch row the message ends in a space, because the configured region is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestableRegisterOutcomes,
    ::testing::Values(
        Outcome{"secret_and_email",
                "",
                "S",
                "E",
                true,
                true,
                std::nullopt,
                regions::Region(),
                "ok E",
                {"check-enrolled", "config", "register  S E"}},
        Outcome{"not_enrolled",
                "",
                "S",
                "E",
                false,
                true,
                std::nullopt,
                regions::Region(),
                "Cannot register agent before it is enrolled",
                {"check-enrolled"}},
        Outcome{"config_unreadable",
                "",
                "S",
                "E",
                true,
                false,
                std::nullopt,
                regions::Region(),
                "Error reading config, unable to register",
                {"check-enrolled", "config"}},
        Outcome{"no_secret",
                "",
                "",
                "E",
                true,
                true,
                std::nullopt,
                regions::Region(),
                "Invalid input: secret is required when registration key is not provided",
                {"check-enrolled", "config"}},
        Outcome{"no_email",
                "",
                "S",
                "",
                true,
                true,
                std::nullopt,
                regions::Region(),
                "Invalid input: email is required when registration key is not provided",
                {"check-enrolled", "config"}},
        Outcome{"bad_key",
                "K",
                "S",
                "E",
                true,
                true,
                std::nullopt,
                regions::Region(),
                "Invalid registration key: please check your registration key and try again",
                {"check-enrolled", "config", "decode K"}},
        Outcome{"key_region_differs_from_empty",
                "K",
                "",
                "",
                true,
                true,
                kEuKey,
                regions::Region(),
                "Invalid registration key: registration key region eu does not match config "
                "region ",
                {"check-enrolled", "config", "decode K"}},
        // The empty region is "us": a "us" key fits a configuration without one.
        Outcome{"us_key_on_config_without_region",
                "K",
                "",
                "",
                true,
                true,
                helpers::DecodedRegistrationKey{"KEY-SECRET", "owner@key.example", regions::kUS},
                regions::Region(),
                "ok owner@key.example",
                {"check-enrolled", "config", "decode K", "register  KEY-SECRET owner@key.example"}},
        Outcome{
            "key_wins_over_secret_and_email",
            "K",
            "S",
            "E",
            true,
            true,
            kEuKey,
            regions::kEU,
            "ok owner@key.example",
            {"check-enrolled", "config", "decode K", "register eu KEY-SECRET owner@key.example"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Added context must not hide the cause: the messages grow longer, while Is still finds the error
// underneath.
TEST(TestableRegisterTest, ErrorsKeepTheirIdentity) {
  FakeDependencies deps;
  deps.register_error = Error::New("unable to register device with provided credentials");
  auto failed = TestableRegister("", "S", "E", false, deps);
  EXPECT_EQ(failed.error().Message(),
            "Error registering device: unable to register device with provided credentials");
  // The text now starts with "Error registering device: ", so only the wrapped cause can make this
  // match.
  EXPECT_TRUE(failed.error().Is(*deps.register_error));
  EXPECT_EQ(deps.calls.front(), "config");  // no enrolment check when not asked

  FakeDependencies no_secret;
  // The message carries extra detail here, so the fixed value has to be found through the
  // wrapping.
  EXPECT_TRUE(TestableRegister("", "", "E", false, no_secret).error().Is(ErrInvalidInput));
  FakeDependencies bad_key;
  EXPECT_TRUE(TestableRegister("K", "", "", false, bad_key).error().Is(ErrInvalidRegistrationKey));
}

const std::string kNodeKeyQuery = "select node_key from osquery_info;";

TEST(CheckEnrolledTest, TenAttemptsNinePauses) {
  std::ostringstream out;
  zarvo::testing::FakeEnv env;
  env.osquery.AnswerRow(kNodeKeyQuery, {{"node_key", ""}});
  auto status = checkEnrolled(env, out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "node key missing. not yet registered");
  EXPECT_EQ(env.osquery.Queries(), std::vector<std::string>(10, kNodeKeyQuery));
  EXPECT_EQ(env.Sleeps(), std::vector<std::chrono::milliseconds>(9, 3s));
  std::string line = "Attempting to get node key to verify that agent is enrolled\n";
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += line;
  EXPECT_EQ(out.str(), expected);
}

TEST(CheckEnrolledTest, NodeKeyOnTheFourthAttempt) {
  std::ostringstream out;
  zarvo::testing::FakeEnv env;
  env.osquery.open_error = Error::Plain("x");
  env.on_sleep = [&](int pause) {
    if (pause < 3) return;
    env.osquery.open_error.reset();
    env.osquery.AnswerRow(kNodeKeyQuery, {{"node_key", "NODE-KEY"}});
  };
  auto status = checkEnrolled(env, out);
  EXPECT_TRUE(status);
  EXPECT_EQ(env.osquery.Openings(), 4);
  EXPECT_EQ(env.Sleeps().size(), 3u);
}

class RegisterWithSecretTest : public ::testing::Test {
 protected:
  RegisterWithSecretTest() {
    env_.osquery.AnswerRow("select uuid from osquery_info;", {{"uuid", "UUID-1"}});
    env_.system_trust_client = [this] { return http_.ClientResult(); };
  }
  Status Register(const std::string& email, std::chrono::milliseconds limit = 45s) {
    return registerWithSecret(env_, regions::kEU, "S3CRET", email, out_, limit);
  }
  zarvo::testing::FakeHttp http_;
  zarvo::testing::FakeEnv env_;
  std::ostringstream out_;
};

TEST_F(RegisterWithSecretTest, WireForm) {
  http_.answers = {{200, R"({"data":{"registerDeviceBySecret":true}})"}};
  ASSERT_TRUE(Register("owner@example.com"));
  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, regions::ZarvoURL(regions::kEU) + "/graphql");
  nlohmann::ordered_json expected;
  expected["query"] = kRegisterDocument;
  expected["variables"] = {
      {"email", "owner@example.com"}, {"secret", "S3CRET"}, {"uuid", "UUID-1"}};
  EXPECT_EQ(requests[0].body, expected.dump() + "\n");
  EXPECT_EQ(std::string(kRegisterDocument).size(), 172u);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : requests[0].headers) headers.emplace_back(h.name, h.value);
  EXPECT_THAT(
      headers,
      ::testing::UnorderedElementsAre(
          std::pair<std::string, std::string>{"Content-Type", "application/json; charset=utf-8"},
          std::pair<std::string, std::string>{"Accept", "application/json; charset=utf-8"}));
}

struct Answer {
  const char* name;
  zarvo::testing::FakeAnswer answer;
  bool ok;
};

// Joins the fixture with a parameter, so each answer below runs through the same Register helper.
class RegisterAnswerTest : public RegisterWithSecretTest,
                           public ::testing::WithParamInterface<Answer> {};

TEST_P(RegisterAnswerTest, OnlyTrueRegisters) {
  http_.answers = {GetParam().answer};
  auto status = Register("e@example.com");
  EXPECT_EQ(status.has_value(), GetParam().ok);
  // Whatever went wrong, the message is the same general one, so nothing from the answer reaches
  // the user.
  if (!status) {
    EXPECT_EQ(status.error().Message(), "unable to register device with provided credentials");
  }
}

// The rows mark the edge of success. A true result counts even with HTTP status 500, because the
// body decides. The same true beside an "errors" list is refused, as are the text "true", null and
// an absent result. A body that is not JSON and a broken connection end the same way.
INSTANTIATE_TEST_SUITE_P(
    Answers, RegisterAnswerTest,
    ::testing::Values(
        Answer{"true", {200, R"({"data":{"registerDeviceBySecret":true}})"}, true},
        Answer{"status_500_true", {500, R"({"data":{"registerDeviceBySecret":true}})"}, true},
        Answer{"false", {200, R"({"data":{"registerDeviceBySecret":false}})"}, false},
        Answer{"null_result", {200, R"({"data":{"registerDeviceBySecret":null}})"}, false},
        Answer{"missing", {200, R"({"data":{}})"}, false},
        Answer{"data_null", {200, R"({"data":null})"}, false},
        Answer{"text_true", {200, R"({"data":{"registerDeviceBySecret":"true"}})"}, false},
        Answer{"graphql_error",
               {200, R"({"data":{"registerDeviceBySecret":true},"errors":[{"message":"no"}]})"},
               false},
        Answer{"not_json", {502, "<html>bad gateway</html>"}, false},
        Answer{"transport", zarvo::testing::FakeAnswer::Transport("Post \"x\": connection refused"),
               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegisterWithSecretTest, NoEmailSendsNothing) {
  EXPECT_EQ(Register("").error().Message(), "must provide owner email to register with secret");
  // The address is checked before the exchange starts, so the secret is not sent in vain.
  EXPECT_TRUE(http_.Requests().empty());
}

// The service is held, so only the time limit can end the call. The test uses 150 ms in place of
// the default 45 s.
TEST_F(RegisterWithSecretTest, HangingServiceEndsAtTheTimeLimit) {
  http_.Hold();
  auto begin = std::chrono::steady_clock::now();
  auto status = Register("e@example.com", 150ms);
  // Only the lower bound is checked: returning sooner would mean the call ended for another reason
  // than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_EQ(status.error().Message(), "unable to register device with provided credentials");
  http_.Release();
}

TEST(RegisterClientErrorTest, ClientFailureIsReported) {
  zarvo::testing::FakeEnv env;
  env.system_trust_client = [] { return Result<http::ClientPtr>(Fail(Error::Plain("boom"))); };
  std::ostringstream out;
  auto status = registerWithSecret(env, regions::kEU, "S", "E", out, 1s);
  EXPECT_EQ(status.error().Message(), "unable to register device due to a client error");
  EXPECT_TRUE(env.osquery.Queries().empty());  // no identity asked for
}

TEST(GraphQLTest, ErrorsAndDecodingFailures) {
  zarvo::testing::FakeHttp http;
  GraphQLClient client("https://app.example/graphql", http.Client());
  // Two errors are returned, but only the first one's message is reported.
  http.answers = {{200, R"({"errors":[{"message":"first"},{"message":"second"}]})"}};
  EXPECT_EQ(client.Run(Context::Background(), "q", {}).error().Message(), "graphql: first");
  // An empty body is not valid JSON, so decoding fails despite status 200. Only the start of the
  // message is compared, as the rest is the parser's wording.
  http.answers = {{200, ""}};
  EXPECT_THAT(client.Run(Context::Background(), "q", {}).error().Message(),
              ::testing::StartsWith("decoding response: "));
  // The context is cancelled before Run is called, so the call has to notice this on entry.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(client.Run(ended, "q", {}).error().Message(), "context canceled");
  // Both requests belong to the two earlier calls; the cancelled one added none.
  EXPECT_EQ(http.Requests().size(), 2u);  // nothing sent once the time is up
}

}  // namespace
}  // namespace zarvo::cli
