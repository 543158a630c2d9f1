#include "cli/osquery_values.h"

#include <gtest/gtest.h>

#include "tests/standins/osqueryd/standin_harness.h"

namespace zarvo::cli {
namespace {

using namespace std::chrono_literals;

class OsqueryValuesTest : public zarvo::testing::StandinDaemonTest {};

TEST_F(OsqueryValuesTest, NodeKeyFromTheFirstRow) {
  struct Case {
    const char* answer;
    const char* value;  // on success
    const char* error;  // nullptr = succeeds
  };
  // Only the first row counts: the first case holds two keys and expects nk-1234. A row without
  // the column reads as empty text, while no rows at all is an error. A null status is rejected
  // even though a row is there.
  const Case cases[] = {
      {R"({"rows": [{"node_key": "nk-1234"}, {"node_key": "other"}]})", "nk-1234", nullptr},
      // Not enrolled: the empty text is a value, not an error.
      {R"({"rows": [{"node_key": ""}]})", "", nullptr},
      {R"({"rows": [{"uuid": "U"}]})", "", nullptr},
      {R"({"rows": []})", nullptr, "no entries in table osquery_info"},
      {R"({"status": {"code": 1, "message": "no such table: osquery_info"}})", nullptr,
       "no such table: osquery_info"},
      {R"({"status": null, "rows": [{"node_key": "unchecked"}]})", nullptr,
       "query returned nil status"},
  };
  ASSERT_TRUE(daemon_.Start());
  for (const Case& c : cases) {
    // The daemon keeps running; each new script takes effect because the fixture is read again on
    // every request.
    Script(std::string(R"({"queries": {"select node_key from osquery_info;": )") + c.answer + "}}");
    auto value = getNodeKeyAt(socket_, 2s);
    if (c.error == nullptr) {
      ASSERT_TRUE(value) << c.answer << ": " << value.error().Message();
      EXPECT_EQ(*value, c.value) << c.answer;
    } else {
      ASSERT_FALSE(value) << c.answer << " gave " << *value;
      EXPECT_EQ(value.error().Message(), c.error) << c.answer;
    }
  }
  EXPECT_TRUE(AllConnectionsClosed());
}

TEST_F(OsqueryValuesTest, ColumnAndTableGoIntoTheQueryAsGiven) {
  Script(R"({"queries": {"select hostname from system_info;": {"rows": [{"hostname": "box"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  auto value = lookupOsqueryStringValue(socket_, 2s, "hostname", "system_info");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "box");
}

TEST_F(OsqueryValuesTest, ConnectionAndTransportFailuresAreWrapped) {
  // No daemon has been started yet, so the wait for the socket runs out.
  auto value = getNodeKeyAt(socket_, 1ms);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(),
            "Unable to connect to osquery.: waiting for unix socket to be "
            "available: " +
                socket_ + ": timed out after 1ms");

  // The 600 ms answer outlasts the 300 ms timeout below, so connecting works but the query fails
  // in transport.
  Script(R"({"queries": {"select node_key from osquery_info;": {"delay_ms": 600, "rows": []}}})");
  ASSERT_TRUE(daemon_.Start());
  value = getNodeKeyAt(socket_, 300ms);
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().Message().starts_with(
      "Error communicating with osqueryd.: transport error in query: "))
      << value.error().Message();
  EXPECT_TRUE(AllConnectionsClosed());
}

}  // namespace
}  // namespace zarvo::cli
