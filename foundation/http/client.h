// The HTTP client through which every program talks to the service.
//
// MakePinnedClient and MakeSystemTrustClient are the only makers of service
// clients: HTTPS with TLS 1.2 or
// later over HTTP/1.1, no proxy, no redirects, no deadline of its own (a
// request is bounded by its Context) but a low-speed limit and a bound on
// the answer's body, connections reused within one client, and the five
// agent headers on every request. The pinned client trusts only the
// certificates of one file; the other trusts the system's store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"
#include "foundation/paths.h"

namespace zarvo::http {

struct Header {
  std::string name;
  std::string value;
};

// Far above any answer of the agent API or the web application.
inline constexpr int64_t kMaxResponseBodyBytes = 1 << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  Context context = Context::Background();  // its deadline and cancel bound the whole request
  // A longer answer fails with "response body larger than N bytes".
  int64_t max_body_bytes = kMaxResponseBodyBytes;
};

struct Response {
  int status_code = 0;
  std::string status;  // code and reason phrase, e.g. "503 Service Unavailable"
  std::vector<Header> headers;
  std::string body;

  // The first value of the named header (names compare case-insensitively).
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// The record of a transport failure that came after the status line and
// headers of the final answer: its body could not be read whole (the
// connection closed early, it was larger than the request allows, or the
// request's context ended, whose error it then wraps). The answer's status
// is known; callers that judge an answer by its status before its body tell
// this apart from a failure to get any answer.
struct BodyReadFailure {
  int status_code = 0;
  std::string status;  // as Response::status
  std::string message;
  std::string Message() const { return message; }
};

class Client {
 public:
  virtual ~Client() = default;
  // One request. Transport failures (DNS, connect, TLS, dropped connection,
  // the context ending) are errors whose text reads <Method> "<url>": <reason>,
  // e.g. Post "https://agent.zarvo.io/check-registration": context deadline
  // exceeded, with the URL's query values masked (MaskURLQueryValues). An
  // error caused by the context ending Is() ErrDeadlineExceeded or
  // ErrCanceled; one whose answer's body could not be read whole carries a
  // BodyReadFailure record. Any HTTP answer, whatever its status, is a
  // Response.
  virtual Result<Response> Do(const Request& request) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// `text` with the query of every URL in it masked: each value (and each
// element without "=") keeps its last four characters, the rest become "*"
// (a value of four or fewer is all "*"), the names stay. A URL runs from
// its scheme's "://" to the next space, quote, angle bracket or the end; its
// query from the first "?" to a "#". Error texts that name a request's URL
// go through it, since a query can carry a key.
std::string MaskURLQueryValues(std::string_view text);

// "Post" for "POST": how transport errors name the method.
std::string methodWord(std::string_view method);

// The canonical form of a header name: the first letter and each letter after
// a hyphen upper-case, the rest lower-case ("x-zarvo-agent-os" -> "X-Zarvo-Agent-Os").
std::string CanonicalHeaderKey(std::string_view name);

// The agent headers, set on every request to the service.
std::vector<Header> agentHeaders();

// A client that sets `headers` on a copy of every request, replacing whatever
// values the request had under those names, and sends it through
// `wrappedTransport`, whose answer or error it gives back unchanged.
class transportWithCustomHeaders final : public Client {
 public:
  transportWithCustomHeaders(std::vector<Header> headers, ClientPtr wrappedTransport);

  Result<Response> RoundTrip(const Request& request);
  Result<Response> Do(const Request& request) override { return RoundTrip(request); }

 private:
  std::vector<Header> headers_;  // canonical names; a name may carry several values
  ClientPtr wrappedTransport_;
};

ClientPtr wrapTransportWithCustomHeaders(ClientPtr transport, std::vector<Header> headers);

}  // namespace zarvo::http

namespace zarvo::helpers {

// The certificates that the agent API's client trusts, installed by the package.
inline constexpr const char* kCertificatePath = paths::kPinnedCertificate;
inline constexpr int64_t kMaxCertificateFileBytes = 1'000'000;

// (Library zarvo_http: over Boost.Beast and OpenSSL.)
// A new service client trusting exactly the PEM certificates of cert_path,
// which must be a regular file (not a link) owned by root (group 0 or 80) and
// writable by nobody else ("certificate file <path> needs stronger
// permissions: ..."); read errors are returned unchanged, and a file without
// certificates or with a block that does not parse fails with "unable to
// parse certificate".
Result<http::ClientPtr> MakePinnedClient(const std::string& cert_path);
// A new service client trusting the system's certificate store.
Result<http::ClientPtr> MakeSystemTrustClient();

}  // namespace zarvo::helpers
