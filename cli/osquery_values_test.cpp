#include "cli/osquery_values.h"

#include <gtest/gtest.h>

#include "tests/support/fake_env.h"

namespace zarvo::cli {
namespace {

const std::string kNodeKeyQuery = "select node_key from osquery_info;";

TEST(OsqueryValuesTest, NodeKeyFromTheFirstRow) {
  struct Case {
    const char* name;
    osquery::QueryResponse answer;
    const char* value;  // on success
    const char* error;  // nullptr = succeeds
  };
  const osquery::ExtensionStatus ok{0, "OK", 0};
  const Case cases[] = {
      {"first row", {ok, {{{"node_key", "nk-1234"}}, {{"node_key", "other"}}}}, "nk-1234", nullptr},
      // Not enrolled: the empty text is a value, not an error.
      {"empty key", {ok, {{{"node_key", ""}}}}, "", nullptr},
      {"no such column", {ok, {{{"uuid", "U"}}}}, "", nullptr},
      {"no rows", {ok, {}}, nullptr, "no entries in table osquery_info"},
      {"error status",
       {osquery::ExtensionStatus{1, "no such table: osquery_info", 0}, {}},
       nullptr,
       "no such table: osquery_info"},
      {"no status",
       {std::nullopt, {{{"node_key", "unchecked"}}}},
       nullptr,
       "query returned nil status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarvo::testing::FakeEnv env;
    env.osquery.answers[kNodeKeyQuery] = c.answer;
    auto value = getNodeKey(env);
    if (c.error == nullptr) {
      ASSERT_TRUE(value) << value.error().Message();
      EXPECT_EQ(*value, c.value);
    } else {
      ASSERT_FALSE(value) << "gave " << *value;
      EXPECT_EQ(value.error().Message(), c.error);
    }
    EXPECT_EQ(env.osquery.Queries(), std::vector<std::string>{kNodeKeyQuery});  // one try
    EXPECT_EQ(env.osquery.Closings(), 1);
    // The node key is a secret of root's daemon: no one else's socket is asked.
    EXPECT_EQ(env.osquery.Trusts(), std::vector{osquery::SocketTrust::kRootOnly});
  }
}

TEST(OsqueryValuesTest, ColumnAndTableGoIntoTheQueryAsGiven) {
  zarvo::testing::FakeEnv env;
  env.osquery.AnswerRow("select hostname from system_info;", {{"hostname", "box"}});
  auto value = lookupOsqueryStringValue(env, "hostname", "system_info");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "box");
}

TEST(OsqueryValuesTest, ConnectionAndTransportFailuresAreWrapped) {
  zarvo::testing::FakeEnv env;
  env.osquery.open_error = Error::Plain(
      "waiting for unix socket to be available: /var/zarvo/osquery.em: timed out after 10s");
  auto value = getNodeKey(env);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(),
            "Unable to connect to osquery.: waiting for unix socket to be "
            "available: /var/zarvo/osquery.em: timed out after 10s");
  EXPECT_EQ(env.osquery.Openings(), 1);  // no retries

  env.osquery.open_error.reset();
  env.osquery.answers[kNodeKeyQuery] =
      Fail(Error::Plain("transport error in query: timed out after 10s"));
  value = getNodeKey(env);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(),
            "Error communicating with osqueryd.: transport error in query: timed out after 10s");
  EXPECT_EQ(env.osquery.Closings(), 1);
  EXPECT_TRUE(env.Sleeps().empty());
}

}  // namespace
}  // namespace zarvo::cli
