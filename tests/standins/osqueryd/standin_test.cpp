// The stand-in daemon behaves as osquery's daemon where the agent and the
// extension rely on it: registration rules, calls into extensions, shutdown,
// the liveness watcher, and the shell mode.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "foundation/osquery/daemon_client.h"
#include "osquery_api/Extension.h"
#include "tests/standins/osqueryd/standin_harness.h"

namespace zarvo::testing {
namespace {

using namespace std::chrono_literals;
using osquery::DaemonClient;
using osquery::ExtensionRegistry;
using osquery::Row;
namespace api = zarvo::osquery::api;

// A table extension served in this process on `socket`.<uuid>: it records
// what it is asked and answers from `rows`.
class FakeExtension : public api::ExtensionIf {
 public:
  // Serve()'s threads read rows and generate_status without mutex_, so a test sets them while no
  // query is under way.
  std::vector<Row> rows;
  // A non-zero code makes call() send this status in place of OK; the rows go out with it all the
  // same.
  api::ExtensionStatus generate_status;

  void ping(api::ExtensionStatus& out) override {
    Record("ping");
    out.__set_code(0);
    out.__set_message("OK");
  }
  // Notes the call and the whole request, then answers by the request's "action": "columns" gets a
  // fixed column list, and anything else gets `rows`. A request without "action" makes at() throw.
  void call(api::ExtensionResponse& out, const std::string& registry, const std::string& item,
            const api::ExtensionPluginRequest& request) override {
    Record("call " + registry + " " + item);
    {
      // Record() has released mutex_ by now. The mutex is not recursive, so calling Record()
      // inside this block would deadlock.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    api::ExtensionStatus ok;
    ok.__set_code(0);
    ok.__set_message("OK");
    if (request.at("action") == "columns") {
      out.__set_status(ok);
      // One column, although RegisterFake declares two, so a test can tell this answer from the
      // columns given at registration.
      out.__set_response({{{"id", "column"}, {"name", "b"}, {"type", "INTEGER"}, {"op", "0"}}});
      return;
    }
    out.__set_status(generate_status.code != 0 ? generate_status : ok);
    out.__set_response(rows);
  }
  void shutdown() override { Record("shutdown"); }

  // Returns a copy made under the lock, because server threads may append while the test reads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<api::ExtensionPluginRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Listens on `path` from a thread of its own and waits up to 5 s (500 tries of 10 ms) until
  // connections are accepted. The probe connects and closes without a call, so it leaves nothing
  // in calls_.
  void Serve(const std::string& path) {
    using namespace apache::thrift;
    // The test owns this object, usually on its stack, so the shared_ptr gets a deleter that does
    // nothing; an ordinary one would delete the object a second time.
    server_ = std::make_unique<server::TThreadedServer>(
        std::make_shared<api::ExtensionProcessor>(
            std::shared_ptr<api::ExtensionIf>(this, [](api::ExtensionIf*) {})),
        std::make_shared<transport::TServerSocket>(path),
        std::make_shared<transport::TBufferedTransportFactory>(),
        std::make_shared<protocol::TBinaryProtocolFactory>());
    thread_ = std::thread([this] { server_->serve(); });
    for (int i = 0; i < 500 && !SocketAccepts(path); ++i) std::this_thread::sleep_for(10ms);
  }
  // stop() makes serve() return, and the join then keeps the thread from outliving the members it
  // uses. An extension that was not served has neither a server nor a thread, hence both checks.
  ~FakeExtension() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  // Guards calls_ and requests_, which the server's connection threads fill while the test thread
  // reads them.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<api::ExtensionPluginRequest> requests_;
  std::unique_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
};

// One column in the row form used both in a registration and in the answer to "columns", so tests
// can compare either with it.
Row Column(const std::string& name, const std::string& type) {
  return {{"id", "column"}, {"name", name}, {"type", type}, {"op", "0"}};
}

class StandinTest : public StandinDaemonTest {
 protected:
  // Opens a new connection on each call. ASSERT macros need a function returning void, so a
  // failure is recorded with EXPECT and comes back as null; callers check for that before using
  // the client.
  std::unique_ptr<DaemonClient> Client() {
    auto client = DaemonClient::Open(socket_, 2s);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // Registers a table extension "fake" with table "zarvo_fake" (columns b
  // INTEGER, a TEXT, declared in that order) and serves it.
  int64_t RegisterFake(DaemonClient& client, FakeExtension& extension) {
    // The order b, a differs from the alphabetical one, which lets the context test tell declared
    // order from sorted order.
    ExtensionRegistry registry = {
        {"table", {{"zarvo_fake", {Column("b", "INTEGER"), Column("a", "TEXT")}}}}};
    auto status = client.RegisterExtension({"fake", "1.0", "", ""}, registry);
    EXPECT_TRUE(status && status->code == 0);
    // 0 stands for "no answer"; callers compare the result with it.
    if (!status) return 0;
    // The socket's name ends in the uuid that the daemon has just given out, so registration has
    // to come before serving. With uuid 7, for instance, the path is socket_ + ".7".
    extension.Serve(socket_ + "." + std::to_string(status->uuid));
    return status->uuid;
  }
};

TEST_F(StandinTest, RegistrationFollowsTheDaemonsRules) {
  Script("{}");
  ASSERT_TRUE(daemon_.Start());
  auto client = Client();
  ASSERT_TRUE(client);
  // "first" holds zarvo_one from here on, which is what the "second" case below collides with.
  ExtensionRegistry one_table = {{"table", {{"zarvo_one", {Column("x", "TEXT")}}}}};
  auto first = client->RegisterExtension({"first", "", "", ""}, one_table);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->code, 0);

  struct Case {
    osquery::ExtensionInfo info;
    ExtensionRegistry registry;
    const char* message;
  };
  // Each case breaks one rule. The duplicate name comes with an empty registry, so nothing but the
  // name can be refused, and osquery_info is taken although no extension here registered it.
  const Case cases[] = {
      {{"first", "", "", ""}, {}, "Duplicate extension registered"},
      {{"old", "", "1.7.6", ""}, {}, "Incompatible extension SDK version"},
      {{"unknown", "", "", ""},
       {{"tables", {{"t", {Column("x", "TEXT")}}}}},
       "Failed adding registry: Unknown registry: tables"},
      {{"builtin", "", "", ""},
       {{"table", {{"osquery_info", {Column("x", "TEXT")}}}}},
       "Failed adding registry: Registry item osquery_info conflicts with another item of the "
       "same name."},
      {{"second", "", "", ""},
       one_table,
       "Failed adding registry: Registry item zarvo_one conflicts with another item of the "
       "same name."},
      {{"empty", "", "", ""},
       {{"table", {{"t", {}}}}},
       "Failed adding registry: Invalid route info"},
  };
  for (const Case& c : cases) {
    auto status = client->RegisterExtension(c.info, c.registry);
    // A refusal is still an answer: `status` has a value, and the refusal shows in its code and
    // message.
    ASSERT_TRUE(status) << c.info.name;
    EXPECT_EQ(status->code, 1) << c.info.name;
    EXPECT_EQ(status->message, c.message) << c.info.name;
  }
  auto listed = client->Extensions();
  ASSERT_TRUE(listed);
  // Just "first" is listed, so the refused registrations left no entry behind.
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(StandinTest, TableQueriesPingThenCallTheExtensionWithTheDaemonsContext) {
  // The plain "select * from zarvo_fake;" is left out of this script on purpose of the checks
  // below: its context has to come from the registered columns, while the two scripted entries
  // supply their own context or action.
  Script(R"({"queries": {
    "select * from zarvo_fake where a = 'x'": {
      "table": "zarvo_fake",
      "context": {"constraints": [{"name": "a", "list": [{"op": 2, "expr": "x"}], "affinity": "TEXT"}]}},
    "columns of zarvo_fake": {"table": "zarvo_fake", "action": "columns"}}})");
  ASSERT_TRUE(daemon_.Start());
  auto client = Client();
  ASSERT_TRUE(client);
  FakeExtension extension;
  // This row lacks "a" and has a column that was not registered, one deviation for each half of
  // the check on the result.
  extension.rows = {{{"b", "1"}, {"extra", "dropped"}}};
  ASSERT_NE(RegisterFake(*client, extension), 0);

  auto rows = client->Query("select * from zarvo_fake;");
  ASSERT_TRUE(rows) << rows.error().Message();
  // Missing columns come back empty, extra ones are dropped.
  EXPECT_EQ(*rows, (std::vector<Row>{{{"a", ""}, {"b", "1"}}}));
  // The exact list shows one ping, then one call, for one query.
  EXPECT_EQ(extension.Calls(), (std::vector<std::string>{"ping", "call table zarvo_fake"}));
  ASSERT_EQ(extension.Requests().size(), 1u);
  // The constraints are sorted by column name (a, b) while colsUsed keeps the declared order (b,
  // a). The bitset 3 is binary 11, one bit for each of the two columns. The context is compared as
  // text, so key order and spacing count too.
  EXPECT_EQ(extension.Requests()[0],
            (api::ExtensionPluginRequest{
                {"action", "generate"},
                {"context", R"({"constraints":[{"name":"a","list":[],"affinity":"TEXT"},)"
                            R"({"name":"b","list":[],"affinity":"INTEGER"}],)"
                            R"("colsUsed":["b","a"],"colsUsedBitset":3})"}}));

  // Index 1 is this query's request, as the query above left exactly one. The scripted context
  // arrives with its keys in the fixture's order, which Script() keeps by parsing into
  // ordered_json.
  ASSERT_TRUE(client->Query("select * from zarvo_fake where a = 'x'"));
  EXPECT_EQ(extension.Requests()[1].at("context"),
            R"({"constraints":[{"name":"a","list":[{"op":2,"expr":"x"}],"affinity":"TEXT"}]})");

  // One row comes back where the registration had two columns, so the answer is the extension's
  // own.
  auto columns = client->Query("columns of zarvo_fake");
  ASSERT_TRUE(columns) << columns.error().Message();
  EXPECT_EQ(*columns, (std::vector<Row>{Column("b", "INTEGER")}));

  // The earlier queries have returned, so no call() is reading the status while it changes. Its
  // message reaches the client behind the prefix "query returned error: ".
  extension.generate_status.__set_code(1);
  extension.generate_status.__set_message("The zarvo_fake table requires a UID");
  rows = client->Query("select * from zarvo_fake;");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "query returned error: The zarvo_fake table requires a UID");
}

TEST_F(StandinTest, StoppingSendsShutdownToExtensionsAndRemovesTheSocket) {
  Script("{}");
  ASSERT_TRUE(daemon_.Start());
  // Declared outside the block so that it is still serving when the daemon stops; the client
  // inside the block is closed before that.
  FakeExtension extension;
  {
    auto client = Client();
    ASSERT_TRUE(client);
    ASSERT_NE(RegisterFake(*client, extension), 0);
  }
  // Stop() waits for the process to end, so the calls and the socket can be checked at once,
  // without polling.
  daemon_.Stop();
  auto calls = extension.Calls();
  // Searches the list instead of comparing it whole, so other calls such as a ping do not matter.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "shutdown"), calls.end());
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(StandinTest, WatcherDropsAnExtensionThatDoesNotAnswer) {
  // Takes the place of daemon_, which uses the same socket and stays unstarted in this test. The
  // list given here replaces the default arguments that switch the watcher off.
  StandinDaemon watching(socket_, fixture_,
                         {"--extensions_interval", "1", "--extensions_timeout", "1"});
  Script("{}");
  ASSERT_TRUE(watching.Start());
  auto client = Client();
  ASSERT_TRUE(client);
  FakeExtension alive;
  int64_t alive_uuid = RegisterFake(*client, alive);
  // Registered but not served: no one listens on this extension's socket, so the watcher's pings
  // to it fail.
  auto silent = client->RegisterExtension({"silent", "", "", ""},
                                          {{"table", {{"zarvo_silent", {Column("x", "TEXT")}}}}});
  ASSERT_TRUE(silent && silent->code == 0);

  std::map<int64_t, osquery::ExtensionInfo> listed;
  // Polls for up to 6 s (60 times 100 ms) and stops as soon as one extension is left.
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = client->Extensions();
    ASSERT_TRUE(now) << now.error().Message();
    listed = *now;
    if (listed.size() == 1) break;
  }
  // An assertion, because begin() below needs an entry. The uuid check then shows that the
  // extension that answers is the one that was kept.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->first, alive_uuid);
}

// Scripted faults end the connection instead of answering; the same client
// then fails, and a fresh one is served normally.
TEST_F(StandinTest, QueryFaultsEndTheConnection) {
  // The row of "select cut;" is long so that there is an answer to break off in the middle.
  Script(R"({"queries": {
    "select closes;": {"fault": "close"},
    "select cut;": {"fault": "cut", "rows": [{"uuid": "a-long-enough-value-to-cut"}]},
    "select garbage;": {"fault": "garbage"},
    "select fine;": {"rows": [{"uuid": "U"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  for (const char* sql : {"select closes;", "select cut;", "select garbage;"}) {
    // A fresh client for each fault, since the fault ends the connection of the one before.
    auto client = Client();
    ASSERT_NE(client, nullptr);
    auto rows = client->QueryRaw(sql);
    ASSERT_FALSE(rows) << sql;
    // The prefix tells a broken connection from an error that the daemon reports, which reads
    // "query returned error: ".
    EXPECT_TRUE(rows.error().Message().starts_with("transport error in query")) << sql;
  }
  for (const char* fault : {"close", "cut", "garbage"}) {
    // Exactly one line for each fault; a query sent twice over would leave two.
    EXPECT_EQ(LogLinesWith(log_, "fault", fault).size(), 1u) << fault;
  }
  auto client = Client();
  ASSERT_NE(client, nullptr);
  auto rows = client->Query("select fine;");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->at(0).at("uuid"), "U");
  // An open client counts as a connection without a disconnection, so it has to go before the
  // check, which would otherwise wait its 2 s and fail.
  client.reset();
  EXPECT_TRUE(AllConnectionsClosed());
}

TEST_F(StandinTest, PingAndRegistrationFaultsEndTheConnection) {
  // Started before any fixture file is written: the test relies on the running daemon taking up
  // each Script() that follows.
  ASSERT_TRUE(daemon_.Start());
  for (const char* fault : {"close", "garbage"}) {
    // For "close" the pieces join to {"ping": {"fault": "close"}, "registerExtension": {"fault":
    // "close"}}.
    Script(std::string(R"({"ping": {"fault": ")") + fault +
           R"("}, "registerExtension": {"fault": ")" + fault + R"("}})");
    auto pinging = Client();
    ASSERT_NE(pinging, nullptr);
    EXPECT_FALSE(pinging->Ping()) << fault;
    // The ping fault has ended the first client's connection, so the registration needs its own.
    auto registering = Client();
    ASSERT_NE(registering, nullptr);
    // False here means that no answer came at all; a refused registration would still give a
    // value, with code 1.
    EXPECT_FALSE(registering->RegisterExtension({"fake", "1.0", "", ""}, {})) << fault;
  }
  // The empty fixture withdraws the faults, and the same process then has to answer normally.
  Script("{}");
  auto client = Client();
  ASSERT_NE(client, nullptr);
  auto pong = client->Ping();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->code, 0);
}

TEST_F(StandinTest, ShellModePrintsRowsOrFailsAsScripted) {
  std::string program = InstallStandin(dir_.path());
  // The shell runs without a --fixture argument and finds this file by its name beside the
  // program. "select uuid from system_info" stands in both sections with different rows, so the
  // output shows which section was used.
  WriteFixture(program + ".fixture.json", nlohmann::ordered_json::parse(R"({
    "queries": {"select uuid from system_info": {"rows": [{"uuid": "daemon"}]}},
    "shell": {
      "select enabled, grace_period from screenlock": {"rows": [{"enabled": "1", "grace_period": "5"}]},
      "select uuid from system_info": {"rows": [{"uuid": "shell"}]},
      "select broken": {"exit": 3, "stdout": "partial", "stderr": "boom\n"}}})"));
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    const char* output;
  };
  // The first case puts a flag after the SQL, so the SQL cannot be taken to be the last argument.
  // The last one asks for SQL that the fixture lacks: status 1 and nothing on standard output.
  const Case cases[] = {
      {{"--config_path", "/dev/null", "--disable_events", "-S", "--json",
        "select uuid from system_info", "--disable-database"},
       0,
       "[\n  {\"uuid\":\"shell\"}\n]\n"},
      {{"--config_path", "/dev/null", "--disable_events", "--disable_database", "--disable_audit",
        "--ephemeral", "-S", "--json", "select enabled, grace_period from screenlock"},
       0,
       "[\n  {\"enabled\":\"1\",\"grace_period\":\"5\"}\n]\n"},
      {{"-S", "--json", "select broken"}, 3, "partial"},
      {{"-S", "--json", "select * from nowhere"}, 1, ""},
  };
  for (const Case& c : cases) {
    exec::Command command(program, c.args);
    // Output() runs the program, so it comes before the two checks. They read the status and the
    // text separately, because a run that fails can have printed something: "select broken" exits
    // with 3 after "partial", and its "boom" on stderr is not part of the captured text.
    auto output = command.Output();
    EXPECT_EQ(command.Exit().exit_status, c.exit_status) << c.args.back();
    EXPECT_EQ(command.CapturedOutput(), c.output) << c.args.back();
  }
}

}  // namespace
}  // namespace zarvo::testing
