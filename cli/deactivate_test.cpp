#include "cli/deactivate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"

namespace zarvo::cli {
namespace {

const std::string kNodeKeyQuery = "select node_key from osquery_info;";

// Deactivation against a recorded HTTP client, through the fake env.
class DeactivateTest : public ::testing::Test {
 protected:
  DeactivateTest() {
    env_.osquery.AnswerRow(kNodeKeyQuery, {{"node_key", "NODE-KEY"}});
    env_.system_trust_client = [this]() -> Result<http::ClientPtr> {
      if (!client_ok_) return Fail(Error::Plain("loading trust store failed"));
      return http_.ClientResult();
    };
  }
  Status Deactivate(const std::string& secret) {
    helpers::ConfigResult config;
    config.config.Region = regions::kAUS;
    if (!config_ok_) config.error = Error::Plain("/etc/zarvo.conf not found");
    env_.config = config;
    return cli::Deactivate(env_, secret, out_);
  }
  int NodeKeyLookups() {
    auto queries = env_.osquery.Queries();
    return static_cast<int>(std::count(queries.begin(), queries.end(), kNodeKeyQuery));
  }

  zarvo::testing::FakeHttp http_;
  zarvo::testing::FakeEnv env_;
  bool config_ok_ = true;
  bool client_ok_ = true;
  std::ostringstream out_;
};

TEST_F(DeactivateTest, WireFormAndSuccess) {
  http_.answers = {{200, R"({"data":{"deactivateDeviceByNodeKey":{"success":true}}})"}};
  ASSERT_TRUE(Deactivate("S3CRET"));
  EXPECT_EQ(out_.str(), "Deactivating Zarvo Device Monitor...\nAgent deactivated successfully\n");
  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The configured region's web application.
  EXPECT_EQ(requests[0].url, regions::ZarvoURL(regions::kAUS) + "/graphql");
  EXPECT_EQ(std::string(kDeactivateDocument).size(), 233u);
  nlohmann::ordered_json expected;
  expected["query"] = kDeactivateDocument;
  expected["variables"] = {{"nodeKey", "NODE-KEY"}, {"secret", "S3CRET"}};
  EXPECT_EQ(requests[0].body, expected.dump() + "\n");
  EXPECT_TRUE(requests[0].context.Deadline().has_value());
}

TEST_F(DeactivateTest, AnythingButSuccessTrueIsRefused) {
  const std::pair<const char*, const char*> answers[] = {
      {R"({"data":{"deactivateDeviceByNodeKey":{}}})", "other union member"},
      {R"({"data":{"deactivateDeviceByNodeKey":{"success":false}}})", "false"},
      {R"({"data":{"deactivateDeviceByNodeKey":{"success":"true"}}})", "text"},
      {R"({"data":{"deactivateDeviceByNodeKey":null}})", "null result"},
      {R"({"data":{}})", "absent"},
      {R"({"data":null})", "no data"},
  };
  for (const auto& [body, name] : answers) {
    SCOPED_TRACE(name);
    http_.answers = {{200, body}};
    out_.str("");
    EXPECT_EQ(Deactivate("S").error().Message(),
              "unable to deactivate device with provided credentials");
    EXPECT_EQ(out_.str(), "Deactivating Zarvo Device Monitor...\n");
  }
}

TEST_F(DeactivateTest, ExchangeFailuresAreReturnedUnchanged) {
  http_.answers = {{200, R"({"data":null,"errors":[{"message":"invalid secret or node key"}]})"}};
  EXPECT_EQ(Deactivate("S").error().Message(), "graphql: invalid secret or node key");
  http_.answers = {zarvo::testing::FakeAnswer::Transport("Post \"x\": connection refused")};
  EXPECT_EQ(Deactivate("S").error().Message(), "Post \"x\": connection refused");
}

TEST_F(DeactivateTest, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(Deactivate("").error().Message(),
            "unable to deactivate agent if secret is not provided");
  EXPECT_EQ(NodeKeyLookups(), 0);
  EXPECT_EQ(out_.str(), "Deactivating Zarvo Device Monitor...\n");

  // Not enrolled, or the daemon cannot say: one lookup each, no retries.
  for (Result<osquery::QueryResponse> answer :
       {Result<osquery::QueryResponse>(
            osquery::QueryResponse{osquery::ExtensionStatus{0, "OK", 0}, {{{"node_key", ""}}}}),
        Result<osquery::QueryResponse>(Fail(Error::Plain("connection refused")))}) {
    env_.osquery.answers[kNodeKeyQuery] = answer;
    EXPECT_EQ(Deactivate("S").error().Message(),
              "unable to deactivate agent since agent is not yet enrolled");
  }
  EXPECT_EQ(NodeKeyLookups(), 2);
  EXPECT_TRUE(env_.Sleeps().empty());

  env_.osquery.AnswerRow(kNodeKeyQuery, {{"node_key", "NODE-KEY"}});
  config_ok_ = false;
  EXPECT_TRUE(Deactivate("S").error().SameAs(ErrDeactivateConfigUnreadable));
  config_ok_ = true;
  client_ok_ = false;
  EXPECT_EQ(Deactivate("S").error().Message(), "unable to deactivate agent due to a client error");
  EXPECT_TRUE(http_.Requests().empty());
}

}  // namespace
}  // namespace zarvo::cli
