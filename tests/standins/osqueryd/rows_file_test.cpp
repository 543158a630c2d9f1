// Answers whose rows come from a separate file ("rows_file"), in daemon and
// shell mode.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/osquery/daemon_client.h"
#include "tests/standins/osqueryd/standin_harness.h"

namespace zarvo::testing {
namespace {

using namespace std::chrono_literals;

class RowsFileTest : public StandinDaemonTest {};

TEST_F(RowsFileTest, RowsComeFromTheNamedFile) {
  std::ofstream(dir_.Join("rows.json")) << R"([{"name": "bash", "size": 7}, {"name": null}])";
  // The raw string is split to splice in the absolute path. The relative name is resolved against
  // the fixture's folder, so rows.json must sit beside the fixture.
  Script(R"({"queries": {
      "select relative;": {"rows_file": "rows.json"},
      "select absolute;": {"rows_file": ")" +
         dir_.Join("rows.json") + R"("},
      "select missing;": {"rows_file": "nowhere.json"}}})");
  ASSERT_TRUE(daemon_.Start());
  auto client = osquery::DaemonClient::Open(socket_, 2s);
  ASSERT_TRUE(client) << client.error().Message();
  // The daemon's rows are text: the number 7 becomes "7" and null becomes the empty text.
  const std::vector<osquery::Row> expected = {{{"name", "bash"}, {"size", "7"}}, {{"name", ""}}};
  for (const char* sql : {"select relative;", "select absolute;"}) {
    auto rows = (*client)->Query(sql);
    ASSERT_TRUE(rows) << sql << ": " << rows.error().Message();
    EXPECT_EQ(*rows, expected) << sql;
  }
  // The message carries the resolved path, which shows that the relative name was joined to the
  // fixture's folder.
  auto missing = (*client)->Query("select missing;");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("rows file " + dir_.Join("nowhere.json")),
            std::string::npos)
      << missing.error().Message();

  // The shell reads the same key.
  std::string program = InstallStandin(dir_.path());
  // No --fixture flag is passed below, so the program falls back to its own path plus
  // .fixture.json.
  WriteFixture(
      program + ".fixture.json",
      nlohmann::ordered_json::parse(R"({"shell": {"select x": {"rows_file": "rows.json"}}})"));
  exec::Command command(program, {"-S", "--json", "select x"});
  (void)command.Output();
  EXPECT_EQ(command.Exit().exit_status, 0);
  // Unlike the daemon's rows, the shell's keep their JSON types, so 7 and null appear unquoted.
  EXPECT_EQ(command.CapturedOutput(),
            "[\n  {\"name\":\"bash\",\"size\":7},\n  {\"name\":null}\n]\n");
}

}  // namespace
}  // namespace zarvo::testing
