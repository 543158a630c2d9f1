// A client of the osquery daemon's extension manager: osquery's extensions
// API (Thrift binary protocol, unframed buffered transport) on the daemon's
// Unix-domain socket.
//
// One client is one connection. After any transport failure (a time-out
// included) the connection is closed for good: a late answer to the failed
// call could otherwise be read as the answer to the next one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/osquery/querier.h"
#include "foundation/osquery/row.h"
#include "foundation/sync/bounded_mutex.h"

namespace zarvo::osquery {

// What an extension says about itself when it registers.
struct ExtensionInfo {
  std::string name;
  std::string version;
  std::string sdk_version;
  std::string min_sdk_version;
};

// Registry name ("table") -> plugin name (the table) -> route entries.
using ExtensionRegistry = std::map<std::string, std::map<std::string, std::vector<Row>>>;

// The most that an answer may announce for one string or one container; a
// larger announcement fails the call instead of being allocated.
inline constexpr int32_t kMaxThriftStringBytes = 16 << 20;
inline constexpr int32_t kMaxThriftContainerElements = 1'000'000;

// How long a call waits for another call on the same client to finish.
inline constexpr std::chrono::milliseconds kCallSlotWait{200};
// How often Open looks for the socket path.
inline constexpr std::chrono::milliseconds kSocketCheckInterval{200};

class DaemonClient final : public Querier {
 public:
  // Waits for the socket path to exist, looking every 200 ms (the first look
  // after 200 ms, so a time-out below that always fails) until `timeout`
  // ("waiting for unix socket to be available: <path>: <cause>"), then
  // connects with `timeout` for connecting, reading and writing
  // ("opening socket transport: <cause>").
  static Result<std::unique_ptr<DaemonClient>> Open(const std::string& socket_path,
                                                    std::chrono::milliseconds timeout);

  // Open, then trusts the connection only when the socket file (not a link)
  // and the process answering on it belong to `owner` (root in the
  // programs): "untrusted osquery socket <path>: <why>".
  static Result<std::unique_ptr<DaemonClient>> OpenTrusted(const std::string& socket_path,
                                                           std::chrono::milliseconds timeout,
                                                           uid_t owner = 0);

  // Open or OpenTrusted (owner root) as `trust` says, as a Querier.
  static Result<std::unique_ptr<Querier>> OpenQuerier(const std::string& socket_path,
                                                      std::chrono::milliseconds timeout,
                                                      SocketTrust trust);

  ~DaemonClient() override;
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // Transport errors include answers that announce more than the size limits.
  Result<QueryResponse> QueryRaw(std::string_view sql) override;

  Result<ExtensionStatus> Ping();
  Result<ExtensionStatus> RegisterExtension(const ExtensionInfo& info,
                                            const ExtensionRegistry& registry);
  Result<ExtensionStatus> DeregisterExtension(int64_t uuid);
  // The extensions registered with the daemon, by identifier.
  Result<std::map<int64_t, ExtensionInfo>> Extensions();

  // Closes the connection; later calls fail. Also done by the destructor.
  void Close() override;
  bool IsOpen() const;

  const std::string& SocketPath() const { return socket_path_; }

  struct Connection;

 private:
  DaemonClient(std::string socket_path, std::unique_ptr<Connection> connection);

  // Runs `call` holding the client (one call at a time, waiting at most
  // kCallSlotWait); a transport failure closes the connection and is
  // wrapped with "transport error in <method>".
  template <class T, class Call>
  Result<T> Invoke(std::string_view method, Call&& call);

  std::string socket_path_;
  mutable BoundedMutex call_slot_;
  std::unique_ptr<Connection> connection_;
};

// A duration as the agent's messages show it: "200ms", "10s", "1.5s".
std::string DurationText(std::chrono::milliseconds duration);

// Routes the Thrift library's own diagnostics (otherwise written to standard
// error) to `hook`, or discards them when `hook` is null. Open() discards
// them unless a hook was routed before.
void RouteThriftOutput(void (*hook)(const char*));

}  // namespace zarvo::osquery
