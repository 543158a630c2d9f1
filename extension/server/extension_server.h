// The extension side of osquery's extensions API: registers table plugins
// with the daemon, serves the daemon's calls on a socket of its own (one
// thread per connection) and pings the daemon to notice when it is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/server/table_plugin.h"
#include "foundation/context/context.h"
#include "foundation/errors/error.h"
#include "foundation/osquery/daemon_client.h"

namespace apache::thrift {
class TProcessor;
namespace protocol {
class TProtocolFactory;
}
namespace server {
class TThreadedServer;
}
}  // namespace apache::thrift

namespace zarvo::extension {

// How often the daemon is pinged; the first ping comes one interval after Run starts.
inline constexpr std::chrono::milliseconds kPingInterval{5000};
// Unix socket paths hold 108 bytes; the daemon appends "." and up to five
// digits for each extension's own socket.
inline constexpr size_t kMaxSocketPathLength = 97;
// What a request may carry: bounds that keep a malformed or hostile frame
// from making the process allocate without limit. Requests from the daemon
// are a few kilobytes.
inline constexpr int32_t kMaxRequestStringBytes = 4 * 1024 * 1024;
inline constexpr int32_t kMaxRequestContainerEntries = 65'536;

// What the connections to the extension's socket may hold. Beyond
// `max_connections` at once, a new connection waits in the socket's backlog
// until one ends; a request must arrive in full within `read_deadline` of
// the moment the server starts waiting for it (an idle connection ends
// then), and an answer must be taken within it.
struct ConnectionLimits {
  int64_t max_connections = 64;
  std::chrono::milliseconds read_deadline{10'000};
};

// An answer to a "call": osquery's status (code, message) and rows.
struct CallResponse {
  int32_t code = 0;
  std::string message;
  std::vector<Row> rows;
};

class ExtensionServer {
 public:
  // Checks the socket path's length and opens the server's own client to
  // the daemon (waiting up to `timeout` for the socket).
  static Result<std::unique_ptr<ExtensionServer>> Create(
      std::string name, std::string socket_path, std::chrono::milliseconds timeout,
      std::chrono::milliseconds ping_interval = kPingInterval, ConnectionLimits limits = {});

  ~ExtensionServer();
  ExtensionServer(const ExtensionServer&) = delete;
  ExtensionServer& operator=(const ExtensionServer&) = delete;

  // Adds tables to the "table" registry, in order.
  void RegisterPlugins(std::vector<TablePlugin> tables);

  // Registers, serves and pings until the first of them reports: serving
  // when it stops (a shutdown request stops it without error), pinging only
  // on a failure. Then shuts down and returns that first result.
  Status Run();

  // Deregisters from the daemon, stops serving and closes the server's
  // client; later calls do nothing. The deregistration's failure, if any.
  Status Shutdown();

  // The daemon's calls (also served over the socket).
  CallResponse Call(const std::string& registry, const std::string& item,
                    const std::map<std::string, std::string>& request);

  // The socket this extension listens on once registered ("" before).
  std::string ListeningPath() const;

  // How each connection is served: the processor answering the daemon's
  // calls on this server, and the protocol, with its size bounds, that it
  // reads and writes (over a buffered transport with the request deadline).
  std::shared_ptr<apache::thrift::TProcessor> RequestProcessor();
  static std::shared_ptr<apache::thrift::protocol::TProtocolFactory> RequestProtocol();

 private:
  ExtensionServer(std::string name, std::string socket_path,
                  std::unique_ptr<osquery::DaemonClient> client,
                  std::chrono::milliseconds ping_interval, ConnectionLimits limits);

  Status Serve();
  Status PingUntilStopped();
  Status Deregister(int64_t uuid);
  CallResponse CallTable(const TablePlugin& table,
                         const std::map<std::string, std::string>& request);

  const std::string name_;
  const std::string socket_path_;
  const std::chrono::milliseconds ping_interval_;
  const ConnectionLimits limits_;
  std::unique_ptr<osquery::DaemonClient> client_;

  // Guards the registry, the registration and the serving state.
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<TablePlugin>> registry_;
  std::optional<int64_t> uuid_;
  std::string listening_path_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> thrift_server_;
  bool shut_down_ = false;
  std::condition_variable stopped_;

  // Ends the generators still running when the server shuts down.
  std::pair<Context, Context::CancelFunc> requests_ = Context::WithCancel(Context::Background());
};

}  // namespace zarvo::extension
