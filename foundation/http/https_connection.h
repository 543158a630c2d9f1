// One HTTP/1.1 connection (TLS 1.2 or later, or plain TCP) and one exchange
// at a time on it: the wire under the service client (https_transport.h)
// and the update client's fetcher.
//
// Boost.Beast over Boost.Asio and OpenSSL's libssl rather than libcurl: the
// programs link everything but the C library statically, and Debian's
// libcurl has no usable static archive (it needs GSSAPI, LDAP and RTMP
// archives that Debian does not ship). Failures read as libcurl's did
// ("SSL certificate problem: ...", "Could not resolve host: ...", "Operation
// too slow. ..."), since callers, logs and scripts know those texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/http/client.h"
#include "foundation/http/url.h"

namespace zarvo::http {

// Whom a connection trusts, and when it gives up on a peer.
struct ConnectionSettings {
  // PEM text of exactly the roots to trust; else a PEM file of exactly the
  // roots to trust; else the system's store (SystemTrustStore()).
  std::optional<std::string> roots_pem;
  std::string roots_file;
  // A transfer that moves fewer than bytes_per_second * window bytes in a
  // window of that length is dropped ("Operation too slow. ...").
  long low_speed_bytes_per_second = 1;
  std::chrono::seconds low_speed_window{60};
  // Reach servers through the proxy that https_proxy, http_proxy, all_proxy
  // and no_proxy name (only plain http:// proxies); otherwise always directly.
  bool proxy_from_environment = false;
};

// The first of the bundles that Debian, Fedora/RHEL and SUSE install that
// exists, or empty. Named here rather than taken from OpenSSL's compiled-in
// directory, which is Debian's and does not exist on every system.
std::string SystemTrustStore();

// One request as it goes on the wire. Headers are checked by the caller.
struct Outgoing {
  std::string method = "GET";
  URLParts url;
  std::vector<Header> headers;  // sent in order after Host
  std::string_view body;
  bool sends_body = false;  // with Content-Length, even when `body` is empty
};

// The final answer's status line and header (interim 1xx answers skipped).
struct Head {
  int status_code = 0;
  std::string status;  // "200 OK"; the code alone without a reason
  std::vector<Header> headers;
  std::optional<uint64_t> content_length;
};

// Receives the final answer. An error from either call ends the exchange
// (and the connection) with that error.
class AnswerReader {
 public:
  virtual ~AnswerReader() = default;
  virtual Status OnHead(const Head& head) = 0;
  virtual Status OnBody(std::string_view piece) = 0;
};

// When an exchange stops early from outside: `check` is consulted about
// every 20 ms (and at `deadline`); an error it returns ends the exchange.
struct StopCondition {
  std::function<std::optional<Error>()> check;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Why an exchange failed.
struct ExchangeFailure {
  enum class Cause {
    kTransport,  // error: the wire's reason, e.g. "Empty reply from server"
    kStopped,    // error: what the stop condition returned
    kReader,     // error: what the reader returned
  };
  Cause cause = Cause::kTransport;
  Error error;
  bool after_head = false;  // the final head had reached the reader
  uint64_t body_bytes = 0;  // body bytes passed to the reader
};

class Connection {
 public:
  explicit Connection(ConnectionSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `request` (over the open connection when it leads to the same
  // server, else over a new one) and reads its final answer into `reader`.
  // A connection that the server closed while idle is replaced and the
  // request sent again once. Not for concurrent use.
  std::expected<void, ExchangeFailure> Exchange(const Outgoing& request, AnswerReader& reader,
                                                const StopCondition& stop);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::http
