#include "foundation/osquery/daemon_client.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include <fmt/format.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "osquery_api/ExtensionManager.h"

namespace zarvo::osquery {

using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;

// Defined here, so users of the header need no Thrift headers. `socket` is the same object that
// `transport` wraps, held by its own type because OpenTrusted needs its file descriptor.
struct DaemonClient::Connection {
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TTransport> transport;
  std::unique_ptr<api::ExtensionManagerClient> client;
};

namespace {

std::once_flag default_output_once;
std::atomic<bool> output_routed{false};

void DiscardThriftOutput(const char*) {}

void EnsureThriftOutputRouted() {
  std::call_once(default_output_once, [] {
    if (!output_routed.load()) apache::thrift::GlobalOutput.setOutputFunction(DiscardThriftOutput);
  });
}

// stat follows links and accepts a file of whatever kind, so true means only that something is
// there; a path that cannot be examined counts as absent.
bool PathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Looks for the path every kSocketCheckInterval, the first look one interval
// after the start, until `timeout` has passed.
Status WaitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  for (int tick = 1;; ++tick) {
    // Looks are timed from `start`, not from the last wake-up, so delays do not add up. With a
    // time-out of 300 ms they fall at 200 and 400: the second is past the deadline, so the loop
    // sleeps until 300 and fails. With exactly 200 ms the one look still happens, as 200 is not
    // greater than 200.
    const auto when = start + tick * kSocketCheckInterval;
    if (when > deadline) {
      std::this_thread::sleep_until(deadline);
      return Fail(Error::Plain(fmt::format("timed out after {}", DurationText(timeout))));
    }
    std::this_thread::sleep_until(when);
    if (PathExists(path)) return {};
  }
}

// The clamp works on 64 bits before the cast, so a huge duration becomes INT_MAX instead of
// wrapping, and zero or a negative one becomes 1 ms.
int TimeoutMs(std::chrono::milliseconds timeout) {
  // Thrift reads 0 as "no time-out"; a positive time-out stays positive.
  return static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, INT_MAX));
}

ExtensionStatus FromApi(const api::ExtensionStatus& status) {
  return ExtensionStatus{status.code, status.message, status.uuid};
}

ExtensionInfo FromApi(const api::InternalExtensionInfo& info) {
  return ExtensionInfo{info.name, info.version, info.sdk_version, info.min_sdk_version};
}

}  // namespace

std::string DurationText(std::chrono::milliseconds duration) {
  const int64_t ms = duration.count();
  if (ms % 1000 != 0 && ms > -1000 && ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The remainder is not zero here, so a non-zero digit follows the point and the loop stops
  // before reaching it: 1500 gives "1.500" and then "1.5s", while 1001 keeps its inner zeros as
  // "1.001s".
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

void RouteThriftOutput(void (*hook)(const char*)) {
  // Set first, so that a later first Open leaves the hook in place. A hook routed after that Open
  // simply replaces the discarding function.
  output_routed.store(true);
  apache::thrift::GlobalOutput.setOutputFunction(hook != nullptr ? hook : DiscardThriftOutput);
}

Result<std::unique_ptr<DaemonClient>> DaemonClient::Open(const std::string& socket_path,
                                                         std::chrono::milliseconds timeout) {
  EnsureThriftOutputRouted();
  if (auto waited = WaitForSocket(socket_path, timeout); !waited) {
    return Fail(Error::Wrap(
        waited.error(), fmt::format("waiting for unix socket to be available: {}", socket_path)));
  }

  auto socket = std::make_shared<TSocket>(socket_path);
  // Set before open(), so that connecting is limited too. The wait above has already had a
  // `timeout` of its own, so Open as a whole can take about twice that long.
  socket->setConnTimeout(TimeoutMs(timeout));
  socket->setRecvTimeout(TimeoutMs(timeout));
  socket->setSendTimeout(TimeoutMs(timeout));
  auto connection = std::make_unique<Connection>();
  connection->socket = socket;
  connection->transport = std::make_shared<TBufferedTransport>(socket);
  // Strict writes, lenient reads (the library's defaults), and no size the
  // peer announces is believed beyond the limits.
  auto protocol = std::make_shared<TBinaryProtocol>(connection->transport, kMaxThriftStringBytes,
                                                    kMaxThriftContainerElements,
                                                    /*strict_read=*/false, /*strict_write=*/true);
  try {
    connection->transport->open();
  } catch (const TException& e) {
    return Fail(Error::Wrap(Error::Plain(e.what()), "opening socket transport"));
  }
  connection->client = std::make_unique<api::ExtensionManagerClient>(protocol);
  return std::unique_ptr<DaemonClient>(new DaemonClient(socket_path, std::move(connection)));
}

Result<std::unique_ptr<DaemonClient>> DaemonClient::OpenTrusted(const std::string& socket_path,
                                                                std::chrono::milliseconds timeout,
                                                                uid_t owner) {
  auto client = Open(socket_path, timeout);
  if (!client) return client;
  // Each refusal below returns without the client, whose destructor then closes the connection.
  auto untrusted = [&](const std::string& why) {
    return Fail(Error::Plain(fmt::format("untrusted osquery socket {}: {}", socket_path, why)));
  };
  // The path as it is now, not where a link would lead.
  struct stat info {};
  if (::lstat(socket_path.c_str(), &info) != 0) {
    return Fail(PathError("lstat", socket_path, errno));
  }
  if (!S_ISSOCK(info.st_mode)) return untrusted("not a socket");
  if (info.st_uid != owner) return untrusted(fmt::format("owned by uid {}", info.st_uid));
  // And whoever actually answered: the file may have been replaced since.
  struct ucred peer {};
  socklen_t length = sizeof peer;
  // The slot is not taken, since nobody else holds this client yet. SO_PEERCRED fills `peer` from
  // the kernel's record of the other end, not from something the peer sends.
  int fd = (*client)->connection_->socket->getSocketFD();
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return untrusted(fmt::format("peer unknown: {}", ErrnoText(errno)));
  }
  if (peer.uid != owner) return untrusted(fmt::format("served by uid {}", peer.uid));
  return client;
}

DaemonClient::DaemonClient(std::string socket_path, std::unique_ptr<Connection> connection)
    : socket_path_(std::move(socket_path)), connection_(std::move(connection)) {}

DaemonClient::~DaemonClient() { Close(); }

void DaemonClient::Close() {
  std::lock_guard lock(call_slot_);
  if (!connection_) return;
  try {
    connection_->transport->close();
  } catch (const TException&) {  // NOLINT(bugprone-empty-catch)
    // Closing a socket that already failed has nothing left to report.
  }
  connection_.reset();
}

bool DaemonClient::IsOpen() const {
  std::lock_guard lock(call_slot_);
  return connection_ != nullptr;
}

template <class T, class Call>
Result<T> DaemonClient::Invoke(std::string_view method, Call&& call) {
  std::unique_lock lock(call_slot_, std::defer_lock);
  if (!lock.try_lock_for(kCallSlotWait)) {
    return Fail(Error::Plain(fmt::format("timeout after {}", DurationText(kCallSlotWait))));
  }
  const std::string context = fmt::format("transport error in {}", method);
  if (!connection_) return Fail(Error::Wrap(Error::Plain("client is closed"), context));
  try {
    return std::forward<Call>(call)(*connection_->client);
  } catch (const std::exception& e) {
    // Thrift's own failures and any other (an allocation the answer asked
    // for, say) end this call only.
    // The connection's state is unknown now (a reply may still arrive):
    // it is never used again.
    try {
      connection_->transport->close();
    } catch (const TException&) {  // NOLINT(bugprone-empty-catch)
      // As above: the connection is being dropped anyway.
    }
    connection_.reset();
    return Fail(Error::Wrap(Error::Plain(e.what()), context));
  }
}

Result<QueryResponse> DaemonClient::QueryRaw(std::string_view sql) {
  return Invoke<QueryResponse>("query", [&](api::ExtensionManagerClient& client) {
    api::ExtensionResponse response;
    client.query(response, std::string(sql));
    QueryResponse result;
    // __isset tells an absent status from one whose fields are all zero, which would read as
    // success.
    if (response.__isset.status) result.status = FromApi(response.status);
    result.rows = std::move(response.response);
    return result;
  });
}

Result<std::unique_ptr<Querier>> DaemonClient::OpenQuerier(const std::string& socket_path,
                                                           std::chrono::milliseconds timeout,
                                                           SocketTrust trust) {
  auto opened = trust == SocketTrust::kRootOnly ? OpenTrusted(socket_path, timeout, 0)
                                                : Open(socket_path, timeout);
  if (!opened) return Fail(opened.error());
  return std::unique_ptr<Querier>(std::move(*opened));
}

Result<ExtensionStatus> DaemonClient::Ping() {
  return Invoke<ExtensionStatus>("ping", [](api::ExtensionManagerClient& client) {
    api::ExtensionStatus status;
    client.ping(status);
    return FromApi(status);
  });
}

// Callers must look at `code` as well: a refusal by the daemon is a successful Result. The uuid in
// the returned status is what DeregisterExtension takes.
Result<ExtensionStatus> DaemonClient::RegisterExtension(const ExtensionInfo& info,
                                                        const ExtensionRegistry& registry) {
  return Invoke<ExtensionStatus>("registerExtension", [&](api::ExtensionManagerClient& client) {
    api::InternalExtensionInfo wire_info;
    wire_info.__set_name(info.name);
    wire_info.__set_version(info.version);
    wire_info.__set_sdk_version(info.sdk_version);
    wire_info.__set_min_sdk_version(info.min_sdk_version);
    api::ExtensionStatus status;
    client.registerExtension(status, wire_info, registry);
    return FromApi(status);
  });
}

Result<ExtensionStatus> DaemonClient::DeregisterExtension(int64_t uuid) {
  return Invoke<ExtensionStatus>("deregisterExtension", [&](api::ExtensionManagerClient& client) {
    api::ExtensionStatus status;
    client.deregisterExtension(status, uuid);
    return FromApi(status);
  });
}

Result<std::map<int64_t, ExtensionInfo>> DaemonClient::Extensions() {
  return Invoke<std::map<int64_t, ExtensionInfo>>("extensions",
                                                  [](api::ExtensionManagerClient& client) {
                                                    api::InternalExtensionList list;
                                                    client.extensions(list);
                                                    std::map<int64_t, ExtensionInfo> result;
                                                    for (const auto& [uuid, info] : list)
                                                      result.emplace(uuid, FromApi(info));
                                                    return result;
                                                  });
}

}  // namespace zarvo::osquery
