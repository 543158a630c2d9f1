/*
 * Pins the exact text of the inventory output, first by calling the formatters on rows built by
 * hand, then by running listOutput and scheduleOutput on a FakeEnv. The fake looks up its answers
 * by the query's full text, so a test stores an answer under the same SQL that the code under test
 * will send. A query without a stored answer fails like a broken transport, and an opening fails
 * while open_error is set. The fake also counts openings and closings, which lets the tests show
 * that failed queries close their client too.
 */
#include "cli/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/standins/osqueryd/standin_harness.h"
#include "tests/support/fake_env.h"

namespace zarvo::cli {
namespace {

using namespace std::chrono_literals;

// Key order is by byte value, so "Z" (0x5A) comes before "encrypted" (0x65), and a row without
// columns still prints as {}.
TEST(InventoryFormatTest, CompactJSONSortsKeysKeepsTextsAndEscapesMarkup) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::string json;
  };
  const Case cases[] = {
      {"no rows", {}, "[]\n"},
      {"keys in byte order, extra columns kept, all values texts",
       {{{"type", "ext4"}, {"name", "/dev/sda1"}, {"Z", "upper first"}, {"encrypted", "0"}}, {}},
       R"([{"Z":"upper first","encrypted":"0","name":"/dev/sda1","type":"ext4"},{}])"
       "\n"},
      {"markup characters and separators escaped, others raw",
       {{{"v", "<a href=\"x\">&amp;</a>\u2028\u2029\n\t\\ é 日本"}}},
       R"([{"v":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\u2028\u2029\n\t\\ é 日本"}])"
       "\n"},
      {"bytes that are not UTF-8 become U+FFFD",
       {{{"v", "a\xff"}}},
       "[{\"v\":\"a\xEF\xBF\xBD\"}]\n"},
  };
  for (const Case& c : cases) {
    auto json = formatQueryRowsJSON(c.rows);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

TEST(InventoryFormatTest, IndentedJSONUsesFourSpacesAndTheSameEscapes) {
  // The first row is given with "name" before "interval"; the output has them the other way round,
  // as keys are sorted.
  const std::vector<Row> rows = {
      {{"name", "pack<1>"}, {"interval", "3600"}},
      {{"name", "b"}},
  };
  auto json = formatIndentedRowsJSON(rows);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "[\n"
            "    {\n"
            "        \"interval\": \"3600\",\n"
            "        \"name\": \"pack\\u003c1\\u003e\"\n"
            "    },\n"
            "    {\n"
            "        \"name\": \"b\"\n"
            "    }\n"
            "]\n");
  // An empty array stays on one line even when indentation is on.
  EXPECT_EQ(formatIndentedRowsJSON({}).value(), "[]\n");
}

TEST(InventoryFormatTest, CSVQuotesOnlyValuesThatWouldBreakTheirRow) {
  // "epoch" stands last, so a row without it ends in a bare comma. The "status" value of the deb
  // row is not among the columns and must not show up.
  const std::vector<std::string> columns = {"name", "version", "source", "arch", "epoch"};
  struct Case {
    const char* name;
    Row row;
    const char* line;
  };
  const Case cases[] = {
      {"deb row: no epoch column reads empty",
       {{"name", "bash"},
        {"version", "5.2.15-2+b2"},
        {"source", ""},
        {"arch", "amd64"},
        {"status", "install ok installed"}},
       "bash,5.2.15-2+b2,,amd64,\n"},
      {"rpm row keeps its epoch",
       {{"name", "kernel"},
        {"version", "5.14.0-362.el9"},
        {"source", "kernel.src.rpm"},
        {"arch", "x86_64"},
        {"epoch", "1"}},
       "kernel,5.14.0-362.el9,kernel.src.rpm,x86_64,1\n"},
      {"comma in a value", {{"name", "odd"}, {"source", "a,b"}}, "odd,,\"a,b\",,\n"},
      {"quotes doubled", {{"name", "say \"hi\""}}, "\"say \"\"hi\"\"\",,,,\n"},
      // Quoting follows the value as osquery gave it; a line feed stays, a
      // carriage return is shown escaped, as every control on a terminal.
      {"line breaks kept inside quotes", {{"name", "two\nlines\r"}}, "\"two\nlines\\x0d\",,,,\n"},
      {"a carriage return alone is quoted", {{"name", "\r"}}, "\"\\x0d\",,,,\n"},
      {"a line feed alone is quoted", {{"name", "\n"}}, "\"\n\",,,,\n"},
      {"spaces and semicolons need no quotes", {{"name", "a b;c"}}, "a b;c,,,,\n"},
  };
  for (const Case& c : cases) {
    // The header line is added here, so that each case spells out only its own row.
    EXPECT_EQ(formatQueryRowsCSV({c.row}, columns),
              std::string("name,version,source,arch,epoch\n") + c.line)
        << c.name;
  }
  // Without rows the header is still written, so a reader of the CSV can tell an empty listing
  // from no output.
  EXPECT_EQ(formatQueryRowsCSV({}, columns), "name,version,source,arch,epoch\n");
}

TEST(InventoryFormatTest, TableShowsOnlyItsColumnsInTheirOrder) {
  const std::vector<Row> rows = {
      {{"version", "2.36-9"}, {"name", "libc6"}, {"arch", "amd64"}},
  };
  // The column list decides both choice and order: "arch" is dropped although the row has it. Each
  // column is as wide as its longest text plus a space on either side, so VERSION (7) gives 9
  // dashes and libc6 (5) gives 7.
  EXPECT_EQ(formatQueryRowsTable(rows, {"name", "version"}),
            "+-------+---------+\n"
            "| NAME  | VERSION |\n"
            "+-------+---------+\n"
            "| libc6 | 2.36-9  |\n"
            "+-------+---------+\n");
}

TEST(InventoryFormatTest, EncryptionQueryIsSentExactly) {
  // The comparison includes tabs and line feeds. UNION matches columns by position, so each SELECT
  // fills the columns its table lacks with NULL and both yield six. SQLite reads a double-quoted
  // word that names no column as a text, which is how osqueryTable gets the name of the source
  // table.
  EXPECT_EQ(EncryptionListing().query,
            "\n\t\tSELECT * FROM (\n\t\t\tSELECT device as name, device_alias, type, NULL as "
            "encrypted, path, \"mounts\" as osqueryTable\n\t\t\t\tFROM mounts\n\t\t\tUNION\n\t\t\t"
            "SELECT name, NULL as device_alias, type, encrypted, NULL as path, "
            "\"disk_encryption\" as osqueryTable\n\t\t\t\tFROM disk_encryption\n\t\t) ORDER BY "
            "lower(name);\n\t\t");
}

// The daemon's answers as the env's osquery client gives them, from the
// stand-in's fixture entries: rows with an OK status, the status as given
// ("status": null is an answer without one), or, with a delay or a fault,
// no answer.
class OsqueryAnswers {
 public:
  // Keeps a reference, so the env must outlive this object.
  explicit OsqueryAnswers(zarvo::testing::FakeEnv& env) : env_(env) {}

  // Replaces whatever answer the same SQL had before, so a test can call it again for its next
  // step.
  void Set(const std::string& sql, const std::string& entry_text) {
    auto entry = nlohmann::json::parse(entry_text);
    if (entry.contains("delay_ms") || entry.contains("fault")) {
      // The delay is not waited out. Removing the stored answer is what makes the query fail, and
      // the rest of the entry is ignored.
      env_.osquery.answers.erase(sql);
      return;
    }
    // Starts as a success without rows; an entry that has no "status" keeps this OK status.
    osquery::QueryResponse response{osquery::ExtensionStatus{0, "OK", 0}, {}};
    if (auto status = entry.find("status"); status != entry.end()) {
      // A null status differs from an absent one: null clears the status, absent leaves it OK.
      if (status->is_null()) {
        response.status.reset();
      } else {
        // A status object may leave out either member; the code then reads 0 and the message is
        // empty.
        response.status = osquery::ExtensionStatus{status->value("code", 0),
                                                   status->value("message", std::string()), 0};
      }
    }
    for (const auto& row : entry.value("rows", nlohmann::json::array())) {
      // The conversion throws on a value that is not a text, so fixtures write numbers in quotes,
      // as in "encrypted": "1".
      response.rows.push_back(row.get<osquery::Row>());
    }
    env_.osquery.answers[sql] = response;
  }

 private:
  zarvo::testing::FakeEnv& env_;
};

// GoogleTest builds a new fixture for each test, so answers and counters do not carry over from
// one to the next.
class ListTest : public ::testing::Test {
 protected:
  zarvo::testing::FakeEnv env_;
  // Declared after env_ because it is built from it; members are initialized in order of
  // declaration.
  OsqueryAnswers answers_{env_};
};

TEST_F(ListTest, ListPrintsTheDaemonsRowsInEachFormat) {
  const Listing& listing = EncryptionListing();
  answers_.Set(listing.query, R"({"rows": [
      {"name": "/dev/sda1", "device_alias": "/dev/sda1", "type": "ext4", "encrypted": "",
       "path": "/", "osqueryTable": "mounts"},
      {"name": "/dev/sda2", "device_alias": "", "type": "crypto_LUKS", "encrypted": "1",
       "path": "", "osqueryTable": "disk_encryption"}]})");
  struct Case {
    const char* name;
    ListQueryOutput format;
    std::string output;
  };
  // "osqueryTable" appears only in the JSON, which prints whole rows; CSV and the table keep to
  // the listing's own columns. The rows stay in the order the daemon gave them.
  const Case cases[] = {
      {"json", ListQueryOutput::kJson,
       R"([{"device_alias":"/dev/sda1","encrypted":"","name":"/dev/sda1","osqueryTable":"mounts","path":"/","type":"ext4"},)"
       R"({"device_alias":"","encrypted":"1","name":"/dev/sda2","osqueryTable":"disk_encryption","path":"","type":"crypto_LUKS"}])"
       "\n"},
      {"csv", ListQueryOutput::kCsv,
       "name,device_alias,type,encrypted,path\n"
       "/dev/sda1,/dev/sda1,ext4,,/\n"
       "/dev/sda2,,crypto_LUKS,1,\n"},
      {"table", ListQueryOutput::kTable,
       "+-----------+--------------+-------------+-----------+------+\n"
       "|   NAME    | DEVICE ALIAS |    TYPE     | ENCRYPTED | PATH |\n"
       "+-----------+--------------+-------------+-----------+------+\n"
       "| /dev/sda1 | /dev/sda1    | ext4        |           | /    |\n"
       "| /dev/sda2 |              | crypto_LUKS | 1         |      |\n"
       "+-----------+--------------+-------------+-----------+------+\n"},
  };
  for (const Case& c : cases) {
    auto output = listOutput(env_, listing, c.format);
    ASSERT_TRUE(output) << c.name << ": " << output.error().Message();
    EXPECT_EQ(*output, c.output) << c.name;
  }
  // listOutput opens a client of its own on each call, so three formats make three openings.
  EXPECT_EQ(env_.osquery.Openings(), 3);
  EXPECT_EQ(env_.osquery.Closings(), env_.osquery.Openings());
  // The listings read the daemon's inventory, whoever serves the socket, as
  // the untrusted opening always did.
  EXPECT_EQ(env_.osquery.Trusts(),
            std::vector<osquery::SocketTrust>(3, osquery::SocketTrust::kAnyOwner));
}

TEST_F(ListTest, ListFailuresGiveTheFatalMessage) {
  const Listing& listing = PackagesListing();
  // Built from the env's own socket path, so the expected text follows the fake's layout.
  const std::string wait_error =
      "waiting for unix socket to be available: " + env_.Places().osquery_socket +
      ": timed out after 10s";
  // Stays in force for later openings until it is reset below.
  env_.osquery.open_error = Error::Plain(wait_error);
  auto output = listOutput(env_, listing, ListQueryOutput::kTable);
  ASSERT_FALSE(output);
  // The ".:" is expected: the outer message ends in a full stop, and wrapping joins the cause to
  // it with a colon.
  EXPECT_EQ(output.error().Message(),
            "Error executing query: Unable to connect to osquery.: " + wait_error);
  env_.osquery.open_error.reset();

  // Here the client's Query turns a non-zero status into an error, whose text is wrapped twice on
  // its way out.
  answers_.Set(listing.query,
               R"({"status": {"code": 1, "message": "no such table: rpm_packages"}})");
  output = listOutput(env_, listing, ListQueryOutput::kCsv);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().Message(),
            "Error executing query: Error communicating with osqueryd.: query returned error: no "
            "such table: rpm_packages");

  // An entry with a delay leaves the query unanswered, so the rows it lists are never seen.
  answers_.Set(listing.query, R"({"delay_ms": 600, "rows": []})");
  output = listOutput(env_, listing, ListQueryOutput::kJson);
  ASSERT_FALSE(output);
  // Only the beginning is compared; what follows is the transport's own wording.
  EXPECT_TRUE(output.error().Message().starts_with(
      "Error executing query: Error communicating with osqueryd.: transport error in query: "))
      << output.error().Message();

  // A good answer is stored so that the query succeeds and the format is the only thing left to
  // refuse.
  answers_.Set(listing.query, R"({"rows": []})");
  // No command line gives another format; a value from outside the three is
  // refused, not printed as one of them.
  output = listOutput(env_, listing, static_cast<ListQueryOutput>(7));
  ASSERT_FALSE(output);
  // There is no "Error executing query" in front, because the refusal comes after the query has
  // succeeded.
  EXPECT_EQ(output.error().Message(), "Unrecognized output format: 7");
  // Every client that opened (all but the first) was closed.
  EXPECT_EQ(env_.osquery.Closings(), env_.osquery.Openings() - 1);
}

TEST(ScheduleTest, SchedulePrintsIndentedJSONOrTheFatalMessage) {
  std::ostringstream progress;
  zarvo::testing::FakeEnv env;
  const std::string wait_error =
      "waiting for unix socket to be available: /var/zarvo/osquery.em: timed out after 10s";
  env.osquery.open_error = Error::Plain(wait_error);

  auto output = scheduleOutput(env, progress);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().Message(), "Error creating Thrift client: " + wait_error);
  std::string failure_line =
      "Attempt to get new osquery client did not succeed " + wait_error + "\n";
  // One call makes four attempts and writes a line for each; the returned error carries the cause
  // once.
  EXPECT_EQ(progress.str(), failure_line + failure_line + failure_line + failure_line);
  env.osquery.open_error.reset();

  struct Case {
    osquery::QueryResponse entry;
    std::string output;  // after the success line
    const char* error;   // nullptr: succeeds
  };
  const osquery::ExtensionStatus ok{0, "OK", 0};
  // The cases follow the order of the checks in scheduleOutput only in part: two answers that
  // succeed, with and without rows, then a non-zero status and a missing one.
  const Case cases[] = {
      {{ok,
        {{{"name", "pack_a"},
          {"query", "select * from users;"},
          {"blacklisted", "0"},
          {"executions", "3"},
          {"interval", "3600"},
          {"last_executed", "1700000000"}}}},
       "[\n"
       "    {\n"
       "        \"blacklisted\": \"0\",\n"
       "        \"executions\": \"3\",\n"
       "        \"interval\": \"3600\",\n"
       "        \"last_executed\": \"1700000000\",\n"
       "        \"name\": \"pack_a\",\n"
       "        \"query\": \"select * from users;\"\n"
       "    }\n"
       "]\n",
       nullptr},
      {{ok, {}}, "[]\n", nullptr},
      {{osquery::ExtensionStatus{1, "no such table: osquery_schedule", 0}, {}},
       "",
       "osqueryd returned error: no such table: osquery_schedule"},
      {{std::nullopt, {}}, "", "Error communicating with osqueryd: query returned nil status"},
  };
  const std::string query = kScheduleQuery;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The stream is shared by all rounds; without this, the first case would still hold the four
    // failure lines from above.
    progress.str("");
    env.osquery.answers[query] = c.entry;
    output = scheduleOutput(env, progress);
    // Expected for the failing cases as well: the client opened, and the error lies in the answer
    // to the query.
    EXPECT_EQ(progress.str(), "Succeeded in creating a new osquery client\n");
    if (c.error == nullptr) {
      ASSERT_TRUE(output) << output.error().Message();
      EXPECT_EQ(*output, c.output);
    } else {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().Message(), c.error);
    }
  }

  // No answer: the query fails as a transport error (a time-out) would.
  env.osquery.answers.erase(query);
  output = scheduleOutput(env, progress);
  ASSERT_FALSE(output);
  // The prefix differs from that of a failed opening, "Error creating Thrift client", so the
  // message tells the two stages apart.
  EXPECT_TRUE(output.error().Message().starts_with(
      "Error communicating with osqueryd: transport error in query: "))
      << output.error().Message();
  // Four cases and the unanswered query make five. The failing ones count because scheduleOutput
  // closes the client before it looks at the response.
  EXPECT_EQ(env.osquery.Closings(), 5);  // each client that opened (after the 4 failed openings)
}

}  // namespace
}  // namespace zarvo::cli
