/*
 * Runs an osquery extension against the daemon's socket: one thread registers the tables and
 * serves calls, a second pings the daemon, and Run waits for the first result from either. A
 * daemon call enters through the Thrift handler, finds its table by registry and name, and becomes
 * either column routes or generated rows. Tables must be added before Run for the daemon to learn
 * of them, because the routes are built once, at registration. The mutex covers the registry, the
 * registration and the serving state, and generators run outside it.
 */
#include "extension/server/extension_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <thread>

#include <fmt/format.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "extension/server/connection_bounds.h"
#include "extension/server/query_context.h"
#include "osquery_api/Extension.h"

namespace zarvo::extension {

namespace {

namespace api = zarvo::osquery::api;

using apache::thrift::TException;
using apache::thrift::server::TThreadedServer;

constexpr const char* kTableRegistry = "table";

// A socket file left behind by an earlier instance would make binding fail.
// Only sockets are removed: any other file at the path is left alone.
void RemoveStaleSocket(const std::string& path) {
  // lstat does not follow links, so a symbolic link that points to a socket is kept. A missing
  // path fails the lstat and nothing is removed.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

// Translates Thrift calls into ExtensionServer calls. It holds a plain reference, so the server
// must outlive any processor built on it.
class Handler : public api::ExtensionIf {
 public:
  explicit Handler(ExtensionServer& server) : server_(server) {}

  void ping(api::ExtensionStatus& out) override {
    out.__set_code(0);
    out.__set_message("OK");
    out.__set_uuid(0);
  }

  void call(api::ExtensionResponse& out, const std::string& registry, const std::string& item,
            const api::ExtensionPluginRequest& request) override {
    CallResponse answer = server_.Call(registry, item, request);
    api::ExtensionStatus status;
    status.__set_code(answer.code);
    // Thrift's setters take const references: these copy.
    status.__set_message(answer.message);
    status.__set_uuid(0);
    out.__set_status(status);
    out.__set_response(answer.rows);
  }

  // Runs on the calling connection's thread. That works because Shutdown joins no threads; Run
  // does the joining.
  void shutdown() override { (void)server_.Shutdown(); }

 private:
  ExtensionServer& server_;
};

}  // namespace

Result<std::unique_ptr<ExtensionServer>> ExtensionServer::Create(
    std::string name, std::string socket_path, std::chrono::milliseconds timeout,
    std::chrono::milliseconds ping_interval, ConnectionLimits limits) {
  // Checked before opening the client, so an overlong path fails without waiting for the timeout.
  // A path of 97 characters passes, one of 98 is refused.
  if (socket_path.size() > kMaxSocketPathLength) {
    return Fail(Error::New(fmt::format(
        "socket path {} ({} characters) exceeded the maximum socket path character length of {}",
        socket_path, socket_path.size(), kMaxSocketPathLength)));
  }
  auto client = osquery::DaemonClient::Open(socket_path, timeout);
  if (!client) return Fail(client.error());
  return std::unique_ptr<ExtensionServer>(new ExtensionServer(
      std::move(name), std::move(socket_path), std::move(*client), ping_interval, limits));
}

ExtensionServer::ExtensionServer(std::string name, std::string socket_path,
                                 std::unique_ptr<osquery::DaemonClient> client,
                                 std::chrono::milliseconds ping_interval, ConnectionLimits limits)
    : name_(std::move(name)),
      socket_path_(std::move(socket_path)),
      ping_interval_(ping_interval),
      limits_(limits),
      client_(std::move(client)) {}

ExtensionServer::~ExtensionServer() { (void)Shutdown(); }

void ExtensionServer::RegisterPlugins(std::vector<TablePlugin> tables) {
  std::lock_guard lock(mutex_);
  auto& registered = registry_[kTableRegistry];
  // Duplicate names are accepted. If "echo" is added twice, both the routes sent to the daemon and
  // the lookup in Call use the later one.
  for (auto& table : tables) registered.push_back(std::move(table));
}

std::string ExtensionServer::ListeningPath() const {
  std::lock_guard lock(mutex_);
  return listening_path_;
}

std::shared_ptr<apache::thrift::TProcessor> ExtensionServer::RequestProcessor() {
  return std::make_shared<api::ExtensionProcessor>(std::make_shared<Handler>(*this));
}

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> ExtensionServer::RequestProtocol() {
  return std::make_shared<BoundedBinaryProtocolFactory>(kMaxRequestStringBytes,
                                                        kMaxRequestContainerEntries);
}

Status ExtensionServer::Run() {
  std::mutex result_mutex;
  std::condition_variable reported;
  std::optional<Status> first;
  auto report = [&](Status result) {
    std::lock_guard lock(result_mutex);
    // Only the first result is kept. When a failed ping ends the run, the success Serve reports
    // after the shutdown does not replace it.
    if (!first) first = std::move(result);
    reported.notify_all();
  };

  std::thread serving([&] { report(Serve()); });
  std::thread pinging([&] {
    if (Status pinged = PingUntilStopped(); !pinged) report(std::move(pinged));
  });
  {
    std::unique_lock lock(result_mutex);
    // The predicate also covers a report made before this wait begins.
    reported.wait(lock, [&] { return first.has_value(); });
  }
  (void)Shutdown();
  // Both threads use this function's locals by reference, so they must end before it returns.
  // After the joins, first can be read without the lock.
  serving.join();
  pinging.join();
  return std::move(*first);
}

Status ExtensionServer::Serve() {
  osquery::ExtensionRegistry routes;
  {
    std::lock_guard lock(mutex_);
    // Shut down before registering: the daemon knows nothing yet, so there is nothing to undo.
    if (shut_down_) return {};
    for (const auto& [registry, plugins] : registry_) {
      auto& entry = routes[registry];
      for (const auto& plugin : plugins) entry[plugin.name] = TableRoute(plugin);
    }
  }
  osquery::ExtensionInfo info;
  info.name = name_;
  auto registered = client_->RegisterExtension(info, routes);
  if (!registered) return Fail(Error::Wrap(registered.error(), "registering extension"));
  if (registered->code != 0) {
    return Fail(Error::New(
        fmt::format("status {} registering extension: {}", registered->code, registered->message)));
  }
  const int64_t uuid = registered->uuid;
  // The daemon assigns the uuid, so registration has to come before binding: "/run/d.sock" with
  // uuid 42 gives "/run/d.sock.42".
  const std::string path = fmt::format("{}.{}", socket_path_, uuid);

  auto socket = std::make_shared<PeerCheckedServerSocket>(path);
  auto server = std::make_shared<TThreadedServer>(
      RequestProcessor(), socket, std::make_shared<DeadlineTransportFactory>(limits_.read_deadline),
      RequestProtocol());
  server->setConcurrentClientLimit(limits_.max_connections);
  RemoveStaleSocket(path);
  try {
    socket->listen();
  } catch (const TException& e) {
    Error failure =
        Error::Wrap(Error::Plain(e.what()), fmt::format("opening server socket ({})", path));
    // The daemon already lists the extension at this point, so a failed bind takes the
    // registration back. If that fails too, the one error returned carries both messages.
    if (Status deregistered = Deregister(uuid); !deregistered) {
      return Fail(
          Error::Wrap(deregistered.error(),
                      fmt::format("deregistering extension - follows {}", failure.Message())));
    }
    return Fail(failure);
  }
  {
    // Shutdown takes the same mutex. Either it runs later and finds the uuid and server stored
    // here, or it ran first and shut_down_ is seen below.
    std::lock_guard lock(mutex_);
    uuid_ = uuid;
    listening_path_ = path;
    if (shut_down_) {
      // Shut down while registering: undo the registration ourselves.
      uuid_.reset();
      socket->close();
      ::unlink(path.c_str());
      (void)Deregister(uuid);
      return {};
    }
    thrift_server_ = server;
  }
  Status result;
  try {
    // Blocks until Shutdown calls stop(), and returns only after the open connections' threads
    // have finished.
    server->serve();
  } catch (const TException& e) {
    result = Fail(Error::Wrap(Error::Plain(e.what()), "serving extension"));
  }
  ::unlink(path.c_str());
  return result;
}

Status ExtensionServer::PingUntilStopped() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Waiting comes before pinging, so the first ping is sent one interval after the start. A
      // shutdown wakes the wait early, and the lock is released before the ping goes out.
      if (stopped_.wait_for(lock, ping_interval_, [&] { return shut_down_; })) return {};
    }
    auto pinged = client_->Ping();
    if (!pinged) return Fail(Error::Wrap(pinged.error(), "extension ping failed"));
    if (pinged->code != 0) {
      return Fail(Error::New(fmt::format("ping returned status {}", pinged->code)));
    }
  }
}

Status ExtensionServer::Deregister(int64_t uuid) {
  auto answer = client_->DeregisterExtension(uuid);
  if (!answer) return Fail(Error::Wrap(answer.error(), "deregistering extension"));
  if (answer->code != 0) {
    return Fail(Error::New(
        fmt::format("status {} deregistering extension: {}", answer->code, answer->message)));
  }
  return {};
}

Status ExtensionServer::Shutdown() {
  std::optional<int64_t> uuid;
  std::shared_ptr<TThreadedServer> server;
  {
    std::lock_guard lock(mutex_);
    // A second caller returns success at once, even while the first is still deregistering.
    if (shut_down_) return {};
    shut_down_ = true;
    uuid = uuid_;
    uuid_.reset();
    server = thrift_server_;
    stopped_.notify_all();
  }
  // Cancels running generators first, since serving cannot end until they return.
  requests_.second();
  Status result;
  // Deregistering needs the client, so the client is closed last.
  if (uuid) result = Deregister(*uuid);
  if (server) server->stop();
  client_->Close();
  return result;
}

CallResponse ExtensionServer::Call(const std::string& registry, const std::string& item,
                                   const std::map<std::string, std::string>& request) {
  std::optional<TablePlugin> table;
  {
    std::lock_guard lock(mutex_);
    auto plugins = registry_.find(registry);
    if (plugins == registry_.end()) return CallResponse{1, "Unknown registry: " + registry, {}};
    for (const auto& plugin : plugins->second) {
      // Copies the plugin so its generator can run without the mutex: a slow table blocks no other
      // call, and RegisterPlugins may grow the vector meanwhile.
      if (plugin.name == item) table = plugin;
    }
  }
  if (!table) return CallResponse{1, "Unknown registry item: " + item, {}};
  return CallTable(*table, request);
}

CallResponse ExtensionServer::CallTable(const TablePlugin& table,
                                        const std::map<std::string, std::string>& request) {
  auto action_entry = request.find("action");
  const std::string action = action_entry != request.end() ? action_entry->second : "";
  // Answered before the context is looked at, so a columns request needs none.
  if (action == "columns") return CallResponse{0, "OK", TableRoute(table)};
  if (action != "generate") return CallResponse{1, "unknown action: " + action, {}};

  auto context_entry = request.find("context");
  auto constraints = ParseQueryContext(context_entry != request.end() ? context_entry->second : "");
  if (!constraints) {
    return CallResponse{1, "error parsing context JSON: " + constraints.error().Message(), {}};
  }
  try {
    // Generators may run on several connection threads at once, sharing this context, which
    // Shutdown cancels.
    auto rows = table.generate(requests_.first, *constraints);
    if (!rows) return CallResponse{1, "error generating table: " + rows.error().Message(), {}};
    return CallResponse{0, "OK", std::move(*rows)};
  } catch (const std::exception& e) {
    // A generator's failure never ends the process: it fails this request.
    return CallResponse{1, std::string("error generating table: ") + e.what(), {}};
  }
}

}  // namespace zarvo::extension
