// Daemon mode: the extension manager on a Unix socket, answering from the
// fixture and calling into registered extensions the way osquery's daemon
// does (a ping on one connection, then the call on a second one).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "osquery_api/Extension.h"
#include "osquery_api/ExtensionManager.h"
#include "tests/standins/osqueryd/standin.h"

namespace zarvo::standin {
namespace {

namespace api = zarvo::osquery::api;

using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

// In milliseconds, and applied separately to connecting, sending and receiving, so one ping can
// last longer than this in total.
constexpr int kExtensionPingTimeoutMs = 10'000;
constexpr int kShutdownTimeoutMs = 3'000;
// How long a stopping daemon waits for the extensions it started to end.
constexpr auto kExtensionExitWait = std::chrono::seconds(5);

// Registries the daemon knows, and tables that it has itself.
const std::set<std::string> kKnownRegistries = {
    "config",      "logger", "table",    "sql",
    "distributed", "enroll", "database", "numeric_monitoring",
    "killswitch"};
const std::set<std::string> kBuiltinTables = {
    "osquery_info",     "system_info", "osquery_schedule", "osquery_extensions", "osquery_flags",
    "osquery_registry", "mounts",      "disk_encryption",  "deb_packages",       "rpm_packages",
    "user_ssh_keys",    "users",       "screenlock",       "processes",          "time"};

struct Column {
  std::string name;
  std::string type;
};

// What one extension registered, held in Manager under the identifier it was given. Tables are
// looked up through these entries, so erasing an entry makes its tables unknown at once.
struct Registered {
  api::InternalExtensionInfo info;
  std::map<std::string, std::vector<Column>> tables;  // columns in declared order
  std::set<std::string> malformed_tables;             // a route entry without "id"
  bool checked = false;                               // seen by the watcher once
};

// The identifier stays 0 except in the answer to a successful registration, where Register passes
// the number it drew, which is at least 1.
api::ExtensionStatus MakeStatus(int32_t code, std::string message, int64_t uuid = 0) {
  api::ExtensionStatus status;
  status.__set_code(code);
  status.__set_message(std::move(message));
  status.__set_uuid(uuid);
  return status;
}

// An error told inside a normal reply, with code 1 and no rows, so the client's connection stays
// usable. An exception would not leave that to the caller.
api::ExtensionResponse Failed(std::string message) {
  api::ExtensionResponse response;
  response.__set_status(MakeStatus(1, std::move(message)));
  return response;
}

// The comparison is exact: "TEXT" stays as it is, while "text" or an empty type becomes "UNKNOWN".
std::string Affinity(const std::string& type) {
  static const std::set<std::string> known = {"TEXT",   "INTEGER", "BIGINT", "UNSIGNED BIGINT",
                                              "DOUBLE", "BLOB"};
  return known.contains(type) ? type : "UNKNOWN";
}

// The context of a full scan in the daemon's exact form: every column in
// byte order of its name with an empty constraint list, all columns used.
std::string ScanContext(const std::vector<Column>& columns) {
  // Only a copy is sorted, because the used columns and their bits below follow the declared
  // order. For columns declared as b, a the constraints list a, b, while colsUsed is b, a and the
  // bitset is 1 + 2 = 3.
  std::vector<Column> sorted = columns;
  std::sort(sorted.begin(), sorted.end(),
            [](const Column& a, const Column& b) { return a.name < b.name; });
  Json constraints = Json::array();
  for (const auto& column : sorted) {
    Json item = Json::object();
    item["name"] = column.name;
    item["list"] = Json::array();
    item["affinity"] = Affinity(column.type);
    constraints.push_back(std::move(item));
  }
  Json used = Json::array();
  uint64_t bits = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    used.push_back(columns[i].name);
    // Bit i stands for the column declared at index i. Shifting a 64-bit value by 64 or more is
    // undefined, so later columns appear in colsUsed but get no bit.
    if (i < 64) bits |= uint64_t{1} << i;
  }
  Json context = Json::object();
  context["constraints"] = std::move(constraints);
  context["colsUsed"] = std::move(used);
  context["colsUsedBitset"] = bits;
  return context.dump();
}

// Checks that the path exists and may be written to. That does not show that a process is
// listening there, which is why the callers follow it with a ping.
bool SocketUsable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && ::access(path.c_str(), W_OK) == 0;
}

// One call into an extension on a connection of its own; the transport
// failure's text, if any.
template <class Call>
std::optional<std::string> WithExtension(const std::string& path, int timeout_ms, Call&& call) {
  // The timeouts are set before the transport is opened because the connection timeout takes
  // effect in open(). An empty result means success, so callers read a filled optional as failure.
  // Results of the call come back through what the callable captures by reference.
  auto socket = std::make_shared<TSocket>(path);
  socket->setConnTimeout(timeout_ms);
  socket->setRecvTimeout(timeout_ms);
  socket->setSendTimeout(timeout_ms);
  auto transport = std::make_shared<TBufferedTransport>(socket);
  api::ExtensionClient client(std::make_shared<TBinaryProtocol>(transport));
  try {
    transport->open();
    call(client);
    transport->close();
  } catch (const TException& e) {
    // TException is the base of Thrift's transport, protocol and application errors, so an
    // exception sent back by the extension ends here as well as a broken connection. The text is
    // copied because the exception ends with this handler.
    return std::string(e.what());
  }
  return std::nullopt;
}

// Deletes the manager socket and every "<socket>.*" path, as the daemon does
// when it starts and when it stops.
void RemoveSocketPaths(const std::string& socket) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::remove(socket, ignored);
  fs::path base(socket);
  // The dot keeps the match to names that ExtensionSocket builds: for "osquery.em" the entry
  // "osquery.em.4711" is deleted and "osquery.em2" stays.
  const std::string prefix = base.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(base.parent_path(), ignored)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), ignored);
  }
}

// For callers that hold no loaded fixture. ping and Answer load it themselves, since they log with
// the same document that they take their reply from.
void LogNow(const Fixture& fixture, const Json& line) { Fixture::Log(fixture.Load().doc, line); }

Json RequestJson(const api::ExtensionPluginRequest& request) {
  Json json = Json::object();
  for (const auto& [key, value] : request) json[key] = value;
  return json;
}

// The server handles each connection on its own thread, and the watcher and the stop thread call
// in as well. mutex_ guards the registrations and the random generator. It is released before any
// call into an extension: an extension may call back, for instance to deregister, and would
// otherwise wait for a lock held by the thread that waits for it.
class Manager : public api::ExtensionManagerIf {
 public:
  explicit Manager(const Options& options)
      : options_(options), fixture_(options.fixture), random_(std::random_device{}()) {}

  void ping(api::ExtensionStatus& out) override {
    auto loaded = fixture_.Load();
    Fixture::Log(loaded.doc, Json{{"call", "ping"}});
    // The plain answer stands unless the fixture has an object under "ping". Fields missing there
    // keep their defaults, so {"code": 1} answers code 1 with the message "pong".
    out = MakeStatus(0, "pong");
    auto entry = loaded.doc.find("ping");
    if (entry == loaded.doc.end() || !entry->is_object()) return;
    Pause(*entry);
    out = MakeStatus(entry->value("code", 0), entry->value("message", std::string("pong")));
  }

  void call(api::ExtensionResponse& out, const std::string& registry, const std::string& item,
            const api::ExtensionPluginRequest& request) override {
    LogNow(fixture_, Json{{"call", "call"}, {"registry", registry}, {"item", item}});
    // Only tables can be called. Other registries are accepted when an extension registers, but a
    // call to one of their items fails here.
    out = registry == "table" ? CallTable(item, request)
                              : Failed("Cannot call registry item: " + item);
  }

  // Only logged: the daemon goes on serving. It is stopped by SIGTERM or SIGINT, which RunDaemon
  // waits for.
  void shutdown() override { LogNow(fixture_, Json{{"call", "shutdown"}}); }

  void extensions(api::InternalExtensionList& out) override {
    std::lock_guard lock(mutex_);
    for (const auto& [uuid, registered] : extensions_) out[uuid] = registered.info;
  }

  void options(api::InternalOptionList& out) override {
    auto option = [&](const std::string& name, std::string value, std::string default_value,
                      std::string type) {
      api::InternalOptionInfo info;
      info.__set_value(std::move(value));
      info.__set_default_value(std::move(default_value));
      info.__set_type(std::move(type));
      out[name] = info;
    };
    option("extensions_socket", options_.socket, "/var/osquery/osquery.em", "string");
    option("extensions_interval", std::to_string(options_.extensions_interval), "3", "uint64");
    option("extensions_timeout", std::to_string(options_.extensions_timeout), "3", "uint64");
    option("thrift_timeout", std::to_string(options_.thrift_timeout), "300", "uint32");
    option("disable_database", "false", "false", "bool");
  }

  void registerExtension(api::ExtensionStatus& out, const api::InternalExtensionInfo& info,
                         const api::ExtensionRegistry& registry) override {
    // Registers first so that the logged line can hold the outcome. Register has released the
    // mutex by the time the fixture is loaded and the line written. A refused extension is logged
    // with its nonzero code and uuid 0.
    out = Register(info, registry);
    Json line{
        {"call", "registerExtension"}, {"name", info.name}, {"code", out.code}, {"uuid", out.uuid}};
    LogNow(fixture_, line);
  }

  void deregisterExtension(api::ExtensionStatus& out, int64_t uuid) override {
    LogNow(fixture_, Json{{"call", "deregisterExtension"}, {"uuid", uuid}});
    std::lock_guard lock(mutex_);
    // The number of erased entries tells whether the identifier was known, so deregistering twice
    // answers code 1 the second time. Both attempts are logged, as the log line comes first.
    if (extensions_.erase(uuid) == 0) {
      out = MakeStatus(1, "No extension UUID found");
      return;
    }
    out = MakeStatus(0, "OK");
  }

  void query(api::ExtensionResponse& out, const std::string& sql) override {
    bool with_status = true;
    Answer(sql, out, with_status);
  }

  void getQueryColumns(api::ExtensionResponse& out, const std::string& sql) override {
    bool with_status = true;
    // The query is really answered, and logged as a query, and the columns are then read off its
    // first row. A row {"b": "2", "a": "1"} gives a, then b, since the map is ordered by name,
    // each with type TEXT. A result without rows gives no columns, and an error is passed on as it
    // is.
    Answer(sql, out, with_status);
    if (out.status.code != 0) return;
    std::vector<std::map<std::string, std::string>> columns;
    if (!out.response.empty()) {
      for (const auto& [name, value] : out.response.front()) columns.push_back({{name, "TEXT"}});
    }
    out.__set_response(std::move(columns));
  }

  // The answer to `sql`; `with_status` is cleared when the fixture asks for
  // an answer that carries no status.
  void Answer(const std::string& sql, api::ExtensionResponse& out, bool& with_status) {
    auto loaded = fixture_.Load();
    Fixture::Log(loaded.doc, Json{{"call", "query"}, {"sql", sql}});
    if (!loaded.error.empty()) {
      std::cerr << "osqueryd: " << loaded.error << std::endl;
      out = Failed(loaded.error);
      return;
    }
    const Json* entry = FindEntry(loaded.doc, "queries", sql);
    // An entry in the fixture goes before the scan of a registered table further down, so a
    // fixture can replace the answer of a query that an extension could serve.
    if (entry != nullptr && entry->is_object()) {
      Pause(*entry);
      // An entry with "table" is answered by the extension alone: the function returns before
      // "status" and the rows of the entry are looked at.
      if (auto table = entry->find("table"); table != entry->end() && table->is_string()) {
        bool columns = entry->value("action", std::string("generate")) == "columns";
        std::optional<std::string> context;
        if (auto given = entry->find("context"); given != entry->end()) {
          // A string is sent just as written, so a fixture can hand the extension a context that
          // is not valid JSON, such as "{". Any other value is sent as its JSON text. Without
          // "context" the optional stays empty and QueryTable builds that of a full scan.
          context = given->is_string() ? given->get<std::string>() : given->dump();
        }
        out = QueryTable(table->get<std::string>(), columns, context);
        return;
      }
      out.__set_status(MakeStatus(0, "OK"));
      if (auto status = entry->find("status"); status != entry->end()) {
        if (status->is_null()) {
          // A status of null asks for a reply without the field, while a missing "status" means
          // code 0 with "OK". The rows are still filled in below, and Processor writes them by
          // hand.
          with_status = false;
        } else if (status->is_object()) {
          out.__set_status(
              MakeStatus(status->value("code", 0), status->value("message", std::string("OK"))));
        }
      }
      auto rows = RowsOf(fixture_, *entry);
      if (!rows.error.empty()) {
        std::cerr << "osqueryd: " << rows.error << std::endl;
        out = Failed(rows.error);
        return;
      }
      out.__set_response(ToRows(rows.rows));
      return;
    }
    // Compiled once, on first use. The whole text must match, so "SELECT * FROM my_table;" is a
    // scan, while a column list or a where clause falls through to the unknown-query error. Letter
    // case is ignored for the keywords, but FindTable compares the table's name exactly.
    static const std::regex scan(R"(^\s*select\s+\*\s+from\s+([A-Za-z0-9_]+)\s*;?\s*$)",
                                 std::regex::icase);
    std::smatch match;
    if (std::regex_match(sql, match, scan) && FindTable(match[1].str())) {
      out = QueryTable(match[1].str(), false);
      return;
    }
    out = Failed(UnknownQueryMessage(sql));
  }

  // The entry for `sql` when it asks for a fault on the connection ("fault":
  // "close", "cut" or "garbage"), else null.
  std::optional<Json> FaultEntry(const std::string& sql) {
    auto loaded = fixture_.Load();
    const Json* entry = FindEntry(loaded.doc, "queries", sql);
    if (entry == nullptr || !entry->is_object()) return std::nullopt;
    auto fault = entry->find("fault");
    if (fault == entry->end() || !fault->is_string()) return std::nullopt;
    // Returned as a copy, since the entry lies inside the loaded document, which ends with this
    // function.
    return *entry;
  }

  // The fixture's top-level entry for a call ("ping", "registerExtension")
  // when it asks for a fault on the connection, else null.
  std::optional<Json> CallFaultEntry(const std::string& call) {
    // Shares its entry with the normal answer: an object under "ping" without a "fault" string is
    // no fault, and ping() then takes its code and message from it.
    auto loaded = fixture_.Load();
    auto entry = loaded.doc.find(call);
    if (entry == loaded.doc.end() || !entry->is_object()) return std::nullopt;
    auto fault = entry->find("fault");
    if (fault == entry->end() || !fault->is_string()) return std::nullopt;
    return *entry;
  }

  void LogFault(const std::string& call, const std::string& sql, const std::string& fault) {
    Json line{{"call", call}, {"fault", fault}};
    if (call == "query") line["sql"] = sql;
    LogNow(fixture_, line);
  }

  // One round of the liveness check: an extension whose socket is missing,
  // whose ping fails or answers code 1 is dropped with its tables.
  void Watch() {
    // Works on a snapshot so that the mutex is free during the waits and pings below. Each pair
    // keeps the old value of checked, while the entry itself is marked at once; an extension is
    // thus treated as new in one round only.
    std::vector<std::pair<int64_t, bool>> round;
    {
      std::lock_guard lock(mutex_);
      for (auto& [uuid, registered] : extensions_) {
        round.emplace_back(uuid, registered.checked);
        registered.checked = true;
      }
    }
    for (const auto& [uuid, checked] : round) {
      const std::string path = ExtensionSocket(uuid);
      // An extension learns its identifier, and with it the name of its socket, from the answer to
      // its registration, so the socket can appear only afterwards. In its first round it is given
      // extensions_timeout seconds: with 3, the path is tried every 50 ms for up to 3 seconds. In
      // later rounds a missing socket counts at once.
      if (!checked) {
        auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(options_.extensions_timeout);
        while (!SocketUsable(path) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      api::ExtensionStatus status;
      // The order matters: the ping is tried only when the socket is there, and the status is read
      // only when the ping came back. An empty optional is success, hence the negation. Codes
      // other than 1 leave the extension registered.
      bool alive = SocketUsable(path) &&
                   !WithExtension(path, kExtensionPingTimeoutMs,
                                  [&](api::ExtensionClient& client) { client.ping(status); }) &&
                   status.code != 1;
      if (!alive) {
        std::lock_guard lock(mutex_);
        extensions_.erase(uuid);
        LogNow(fixture_, Json{{"event", "dropped"}, {"uuid", uuid}});
      }
    }
  }

  // Sends shutdown to every registered extension.
  void ShutdownExtensions() {
    // The identifiers are copied so that the mutex is free while the extensions stop, as one of
    // them may deregister in answer to the shutdown.
    std::vector<int64_t> uuids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [uuid, registered] : extensions_) uuids.push_back(uuid);
    }
    for (int64_t uuid : uuids) {
      LogNow(fixture_, Json{{"to_extension", uuid}, {"call", "shutdown"}});
      // The result is ignored: an extension that is gone or does not answer must not keep the
      // others from being told to stop.
      WithExtension(ExtensionSocket(uuid), kShutdownTimeoutMs,
                    [](api::ExtensionClient& client) { client.shutdown(); });
    }
  }

 private:
  // The extension has to listen on exactly this path: for the manager socket "/tmp/em" and
  // identifier 4711 it is "/tmp/em.4711". RemoveSocketPaths relies on the same form.
  std::string ExtensionSocket(int64_t uuid) const {
    return options_.socket + "." + std::to_string(uuid);
  }

  api::ExtensionStatus Register(const api::InternalExtensionInfo& info,
                                const api::ExtensionRegistry& registry) {
    // Held from the first check to the insertion. Otherwise two extensions with the same name or
    // table could both pass the checks before either was stored.
    std::lock_guard lock(mutex_);
    for (const auto& [uuid, registered] : extensions_) {
      if (registered.info.name == info.name) return MakeStatus(1, "Duplicate extension registered");
    }
    if (!SdkCompatible(info.sdk_version)) {
      return MakeStatus(1, "Incompatible extension SDK version");
    }
    // Collected aside and stored at the very end, so that a registration refused halfway leaves
    // nothing behind, not even the tables that were already accepted.
    Registered added;
    added.info = info;
    for (const auto& [name, plugins] : registry) {
      if (!kKnownRegistries.contains(name)) {
        return MakeStatus(1, "Failed adding registry: Unknown registry: " + name);
      }
      // Plugins of the other known registries are accepted but not kept. An unknown registry, by
      // contrast, refuses the whole extension.
      if (name != "table") continue;
      for (const auto& [table, route] : plugins) {
        if (route.empty()) return MakeStatus(1, "Failed adding registry: Invalid route info");
        bool clash = kBuiltinTables.contains(table);
        for (const auto& [uuid, registered] : extensions_) {
          // Table names must be unique across the daemon's own tables and those of every
          // registered extension, since FindTable takes the first match.
          clash = clash || registered.tables.contains(table);
        }
        if (clash) {
          return MakeStatus(1, "Failed adding registry: Registry item " + table +
                                   " conflicts with another item of the same name.");
        }
        // The entry is created even when the route holds no column, so such a table can be found
        // and called. Columns are appended in the order of the route, which is the declared order
        // that ScanContext needs.
        auto& columns = added.tables[table];
        for (const auto& entry : route) {
          auto id = entry.find("id");
          if (id == entry.end()) {
            // The registration still succeeds. The mark takes effect later: QueryTable refuses the
            // table, while CallTable passes calls to it on.
            added.malformed_tables.insert(table);
            std::cerr << "osqueryd: route of table " << table << " has an entry without \"id\""
                      << std::endl;
          } else if (id->second == "column") {
            auto name_it = entry.find("name");
            auto type_it = entry.find("type");
            // Only entries with the id "column" are kept, other ids are skipped. A missing name or
            // type becomes an empty string, and an empty type later gets the affinity "UNKNOWN".
            columns.push_back(Column{name_it != entry.end() ? name_it->second : "",
                                     type_it != entry.end() ? type_it->second : ""});
          }
        }
      }
    }
    // Starts at 1 because 0 is the identifier in answers that assign none. A number in use is
    // drawn again, so an existing registration is not touched. The generator is shared between
    // connection threads and is used only under the lock taken above.
    std::uniform_int_distribution<int64_t> pick(1, 65535);
    int64_t uuid = pick(random_);
    while (extensions_.contains(uuid)) uuid = pick(random_);
    extensions_.emplace(uuid, std::move(added));
    return MakeStatus(0, "OK", uuid);
  }

  // Compares the parts as numbers, the first one that differs deciding: "1.10.0" is newer than
  // 1.7.7 because 10 > 7, though it sorts before it as text, and "1.7.6" is refused. Parts not
  // given count as 0, so "2" is read as 2.0.0. An empty version, "0.0.0" and text that does not
  // start with a number are accepted.
  static bool SdkCompatible(const std::string& version) {
    if (version.empty() || version == "0.0.0") return true;
    int parts[3] = {0, 0, 0};
    if (std::sscanf(version.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]) < 1) return true;
    return !std::lexicographical_compare(std::begin(parts), std::end(parts),
                                         std::begin(kMinimumSdk), std::end(kMinimumSdk));
  }
  // The lowest version accepted; 1.7.7 itself passes, since only a smaller one is refused.
  static constexpr int kMinimumSdk[3] = {1, 7, 7};

  // A copy of what a query needs, so that it stays valid after the mutex is released, even if the
  // extension is dropped in the meantime.
  struct TableInfo {
    int64_t uuid = 0;
    std::vector<Column> columns;
    bool malformed = false;
  };
  std::optional<TableInfo> FindTable(const std::string& table) {
    std::lock_guard lock(mutex_);
    for (const auto& [uuid, registered] : extensions_) {
      if (auto found = registered.tables.find(table); found != registered.tables.end()) {
        return TableInfo{uuid, found->second, registered.malformed_tables.contains(table)};
      }
    }
    return std::nullopt;
  }

  // A request to the extension with the given identifier: ping on one
  // connection, then the call on a second one.
  api::ExtensionResponse CallExtension(int64_t uuid, const std::string& table,
                                       const api::ExtensionPluginRequest& request) {
    // The steps show in the log: a missing socket leaves no line, a failed ping leaves the ping
    // alone, and only then is the call logged with its request. Just the arrival of the pong
    // counts here; its status code is not looked at, unlike in Watch.
    const std::string path = ExtensionSocket(uuid);
    if (!SocketUsable(path)) return Failed("Extension socket not available: " + path);
    LogNow(fixture_, Json{{"to_extension", uuid}, {"call", "ping"}});
    api::ExtensionStatus pong;
    if (WithExtension(path, kExtensionPingTimeoutMs,
                      [&](api::ExtensionClient& client) { client.ping(pong); })) {
      return Failed("Extension socket not available: " + path);
    }
    LogNow(fixture_, Json{{"to_extension", uuid},
                          {"call", "call"},
                          {"registry", "table"},
                          {"item", table},
                          {"request", RequestJson(request)}});
    api::ExtensionResponse response;
    // The option is in seconds and the socket wants milliseconds, so 300 becomes 300000. The
    // extension may need this long to generate its rows, hence a limit apart from that of the
    // ping.
    if (auto failure =
            WithExtension(path, options_.thrift_timeout * 1000, [&](api::ExtensionClient& client) {
              client.call(response, "table", table, request);
            })) {
      return Failed("Extension call failed: " + *failure);
    }
    return response;
  }

  // A call routed through the manager goes to the table's extension as it is.
  api::ExtensionResponse CallTable(const std::string& table,
                                   const api::ExtensionPluginRequest& request) {
    auto info = FindTable(table);
    if (!info) return Failed("Cannot call registry item: " + table);
    return CallExtension(info->uuid, table, request);
  }

  // A query of an extension's table: "generate" with the given context or
  // that of a full scan, or "columns". A failure becomes the query's error
  // status; generated rows are cut to the declared columns (missing ones
  // empty, extra ones dropped).
  api::ExtensionResponse QueryTable(const std::string& table, bool columns_action,
                                    std::optional<std::string> context = std::nullopt) {
    auto info = FindTable(table);
    if (!info) return Failed("no such table: " + table);
    if (info->malformed) return Failed("route of table " + table + " has an entry without \"id\"");
    api::ExtensionPluginRequest request;
    if (columns_action) {
      request["action"] = "columns";
    } else {
      request["action"] = "generate";
      request["context"] = context ? *context : ScanContext(info->columns);
    }
    api::ExtensionResponse response = CallExtension(info->uuid, table, request);
    // The extension's message is kept, but its code becomes 1 whatever it was, and rows sent along
    // with an error are dropped.
    if (response.status.code != 0) return Failed(response.status.message);
    if (columns_action) return response;
    std::vector<std::map<std::string, std::string>> rows;
    for (const auto& generated : response.response) {
      std::map<std::string, std::string> row;
      for (const auto& column : info->columns) {
        auto value = generated.find(column.name);
        // Built from the declared columns, not from the row received: with columns a and b, the
        // row {"a": "1", "c": "3"} becomes {"a": "1", "b": ""}.
        row[column.name] = value != generated.end() ? value->second : "";
      }
      rows.push_back(std::move(row));
    }
    api::ExtensionResponse answer;
    answer.__set_status(MakeStatus(0, "OK"));
    answer.__set_response(std::move(rows));
    return answer;
  }

  Options options_;
  Fixture fixture_;
  // Guards extensions_ and random_.
  std::mutex mutex_;
  std::map<int64_t, Registered> extensions_;
  std::mt19937_64 random_;
};

// Answers "query" itself so that a fixture can ask for a reply without any
// status field, which the generated code never writes.
class Processor : public api::ExtensionManagerProcessor {
 public:
  // The base class is initialised before the member, so it takes its copy of the pointer before
  // the parameter is moved from.
  explicit Processor(std::shared_ptr<Manager> manager)
      : api::ExtensionManagerProcessor(manager), manager_(std::move(manager)) {}

 protected:
  bool dispatchCall(TProtocol* in, TProtocol* out, const std::string& name, int32_t seqid,
                    void* context) override {
    if (name == "ping" || name == "registerExtension") {
      // Fault throws, so the base class does not get to handle the message: an extension whose
      // registration meets a fault is not registered.
      if (auto entry = manager_->CallFaultEntry(name)) Fault(*entry, name, "", seqid, out);
    }
    if (name != "query") {
      return api::ExtensionManagerProcessor::dispatchCall(in, out, name, seqid, context);
    }
    // The message has to be read to its end before anything is written, as unread bytes would be
    // taken for the start of the next message on this connection. The SQL text is also needed to
    // find the fixture's entry.
    api::ExtensionManager_query_args args;
    args.read(in);
    in->readMessageEnd();
    in->getTransport()->readEnd();

    if (auto entry = manager_->FaultEntry(args.sql)) {
      Fault(*entry, "query", args.sql, seqid, out);
    }

    api::ExtensionResponse response;
    bool with_status = true;
    manager_->Answer(args.sql, response, with_status);

    using apache::thrift::protocol::T_LIST;
    using apache::thrift::protocol::T_MAP;
    using apache::thrift::protocol::T_REPLY;
    using apache::thrift::protocol::T_STRING;
    using apache::thrift::protocol::T_STRUCT;
    // The reply carries the sequence number of the request, by which a client can tell which call
    // it answers.
    out->writeMessageBegin("query", T_REPLY, seqid);
    if (with_status) {
      api::ExtensionManager_query_result result;
      result.success = std::move(response);
      // The generated writer leaves out a result that is not marked as set, and the client would
      // then report a missing result.
      result.__isset.success = true;
      result.write(out);
    } else {
      // The layout the generated code would write, less the status. Field 0 of the result struct
      // is the return value, and the rows are field 2 of the response. The binary protocol sends
      // field numbers and types, not names, so the numbers must agree with the generated classes,
      // and each struct needs its stop marker.
      out->writeStructBegin("query_result");
      out->writeFieldBegin("success", T_STRUCT, 0);
      out->writeStructBegin("ExtensionResponse");
      out->writeFieldBegin("response", T_LIST, 2);
      out->writeListBegin(T_MAP, static_cast<uint32_t>(response.response.size()));
      for (const auto& row : response.response) {
        out->writeMapBegin(T_STRING, T_STRING, static_cast<uint32_t>(row.size()));
        for (const auto& [key, value] : row) {
          out->writeString(key);
          out->writeString(value);
        }
        out->writeMapEnd();
      }
      out->writeListEnd();
      out->writeFieldEnd();
      out->writeFieldStop();
      out->writeStructEnd();
      out->writeFieldEnd();
      out->writeFieldStop();
      out->writeStructEnd();
    }
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    // The buffered transport may hold the reply back until it is flushed.
    out->getTransport()->flush();
    return true;
  }

 private:
  // Ends the connection instead of answering: at once ("close"), after
  // the first half of the real answer ("cut", queries only), or after bytes
  // that are no Thrift message ("garbage"). The entry's delay_ms and hang
  // come first.
  [[noreturn]] void Fault(const Json& entry, const std::string& call, const std::string& sql,
                          int32_t seqid, TProtocol* out) {
    // Ends by throwing in every case, so the code after a call to it in dispatchCall does not run.
    const std::string fault = entry.value("fault", std::string());
    manager_->LogFault(call, sql, fault);
    Pause(entry);
    std::string bytes;
    if (fault == "cut" && call == "query") {
      api::ExtensionResponse response;
      bool with_status = true;
      manager_->Answer(sql, response, with_status);
      // The reply is first written to memory, because its full length must be known before it can
      // be halved: of 121 bytes the first 60 are sent. The client thus reads a valid beginning and
      // then meets the end of the connection.
      auto buffer = std::make_shared<TMemoryBuffer>();
      TBinaryProtocol whole(buffer);
      whole.writeMessageBegin("query", apache::thrift::protocol::T_REPLY, seqid);
      api::ExtensionManager_query_result result;
      result.success = std::move(response);
      result.__isset.success = true;
      result.write(&whole);
      whole.writeMessageEnd();
      bytes = buffer->getBufferAsString();
      bytes.resize(bytes.size() / 2);
    } else if (fault == "garbage") {
      bytes = entry.value("garbage", std::string("HTTP/1.1 400 Bad Request\r\n\r\nnot thrift\n"));
    }
    if (!bytes.empty()) {
      out->getTransport()->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
      // Without the flush the bytes could still sit in the buffer when the exception below closes
      // the connection.
      out->getTransport()->flush();
    }
    // The server closes a connection whose handler ends with a transport error.
    throw TTransportException(TTransportException::END_OF_FILE, "fault: " + fault);
  }

  std::shared_ptr<Manager> manager_;
};

// Logs connections opening and closing, so that tests can see that every
// client they opened was closed.
class ConnectionLog : public TServerEventHandler {
 public:
  // Keeps a reference, so the fixture has to outlive the server that holds this handler. RunDaemon
  // declares it before the server for that.
  explicit ConnectionLog(const Fixture& fixture) : fixture_(fixture) {}
  void* createContext(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    LogNow(fixture_, Json{{"event", "connect"}});
    // No state is kept per connection, so there is no context for deleteContext to free.
    return nullptr;
  }
  void deleteContext(void*, std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    LogNow(fixture_, Json{{"event", "disconnect"}});
  }

 private:
  const Fixture& fixture_;
};

// Takes the place of Thrift's default, which prints to standard error. Faults and dropped
// connections are part of normal runs here and would fill it with messages.
void DiscardThriftOutput(const char*) {}

extern "C" char** environ;

struct Started {
  std::string path;
  pid_t pid;
};

// Starts every extension listed in the autoload file as osquery does:
// <exe> [--verbose] --socket <path> --timeout <s> --interval <s>.
std::vector<Started> StartExtensions(const Options& options, const Fixture& fixture) {
  std::vector<Started> started;
  if (options.extensions_autoload.empty()) return started;
  std::ifstream list(options.extensions_autoload);
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line.front() == '#') continue;
    // The whole line is the path of the executable. It is not split at spaces, so arguments cannot
    // be given in the file.
    std::vector<std::string> args = {line};
    if (options.verbose) args.push_back("--verbose");
    args.insert(args.end(), {"--socket", options.socket, "--timeout",
                             std::to_string(options.extensions_timeout), "--interval",
                             std::to_string(options.extensions_interval)});
    // The pointers lead into the strings of args, so args must not change from here until the
    // process is started. posix_spawn needs the null pointer at the end to know where the
    // arguments stop.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The extension must not inherit the blocked stop signals.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The mask set above is applied only when this flag is present.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, line.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    Json event{{"event", "extension_start"}, {"path", line}, {"args", args}};
    // posix_spawn returns the error number instead of setting errno. A failed start is logged and
    // the next line is tried; only processes that did start are listed for ReapExtensions.
    if (rc != 0) event["error"] = std::strerror(rc);
    LogNow(fixture, event);
    if (rc == 0) started.push_back(Started{line, pid});
  }
  return started;
}

// Waits a while for the started extensions to end and logs how each ended.
void ReapExtensions(const std::vector<Started>& started, const Fixture& fixture) {
  // One deadline for all of them together: three extensions that do not end cost about 5 seconds,
  // not 15. One that has already ended is still collected after the deadline, because waitpid is
  // asked before the clock.
  const auto until = std::chrono::steady_clock::now() + kExtensionExitWait;
  for (const auto& extension : started) {
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(extension.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Json event{{"event", "extension_exit"}, {"path", extension.path}};
    if (done != extension.pid) {
      event["status"] = "running";
    } else if (WIFEXITED(status)) {
      // A normal exit is logged as a number, anything else as a string: 0 for a clean end, "signal
      // 9" for a process that was killed.
      event["status"] = WEXITSTATUS(status);
    } else {
      event["status"] = "signal " + std::to_string(WTERMSIG(status));
    }
    LogNow(fixture, event);
  }
}

}  // namespace

int RunDaemon(const Options& options) {
  apache::thrift::GlobalOutput.setOutputFunction(DiscardThriftOutput);

  // Signals are taken by one thread; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Has to come before the first thread is created, since a thread takes over the mask of the one
  // that starts it. sigwait also needs the signals blocked, or their default action would end the
  // process without the shutdown steps.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // A socket file left by an earlier run would make binding fail. It would also look usable to the
  // thread that waits to start the extensions, so it has to be gone before that thread begins.
  RemoveSocketPaths(options.socket);
  auto manager = std::make_shared<Manager>(options);
  Fixture fixture(options.fixture);

  // Filled by the thread that starts the extensions and read by the one that stops them;
  // started_mutex keeps the second from reading while the first is still starting processes.
  auto started = std::make_shared<std::vector<Started>>();
  std::mutex started_mutex;
  std::thread([manager, stop_signals, socket = options.socket, started, &started_mutex, &fixture] {
    int received = 0;
    sigwait(&stop_signals, &received);
    // Extensions are asked to stop before they are waited for, otherwise the wait would just run
    // out. The socket paths go last, when the extensions have had their time to end.
    manager->ShutdownExtensions();
    {
      std::lock_guard lock(started_mutex);
      ReapExtensions(*started, fixture);
    }
    RemoveSocketPaths(socket);
    // Handlers may still be hanging on purpose: end without waiting for them.
    ::_exit(0);
  }).detach();

  // An interval of 0 turns the watcher off, and extensions that have died then stay registered.
  // Otherwise the first check comes one interval after the start, and the time a round takes adds
  // to the gap before the next.
  if (options.extensions_interval > 0) {
    std::thread([manager, interval = options.extensions_interval] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        manager->Watch();
      }
    }).detach();
  }

  TThreadedServer server(
      std::make_shared<Processor>(manager), std::make_shared<TServerSocket>(options.socket),
      std::make_shared<TBufferedTransportFactory>(), std::make_shared<TBinaryProtocolFactory>());
  // Set before serve(), so that the first connection is logged too.
  server.setServerEventHandler(std::make_shared<ConnectionLog>(fixture));
  if (!options.extensions_autoload.empty()) {
    // Started once the manager's socket is there, as the daemon does.
    std::thread([&options, &fixture, started, &started_mutex] {
      // Extensions connect to this socket to register, so starting them before it exists could
      // make them fail.
      while (!SocketUsable(options.socket))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(started_mutex);
      *started = StartExtensions(options, fixture);
    }).detach();
  }
  try {
    // Keeps the calling thread busy while the daemon runs. A stop by signal does not return
    // through here, as the signal thread ends the process with code 0. An exception, for instance
    // when the socket cannot be bound, gives code 1.
    server.serve();
  } catch (const TException& e) {
    std::cerr << "osqueryd: serving " << options.socket << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace zarvo::standin
