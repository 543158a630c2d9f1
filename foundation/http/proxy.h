// Proxies named by the environment (as libcurl read them) and the CONNECT
// tunnel through one: what a connection needs to reach a server that way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/http/url.h"

namespace zarvo::http {

// libcurl's port for a proxy URL without one.
inline constexpr uint16_t kDefaultProxyPort = 1080;

struct Proxy {
  std::string host;
  uint16_t port = kDefaultProxyPort;
  std::string authorization;  // "Basic ..." or empty
  bool operator==(const Proxy&) const = default;
};

// The proxy for a request to `url`, if https_proxy/HTTPS_PROXY (for https),
// http_proxy (for http) or all_proxy/ALL_PROXY name one and no_proxy/NO_PROXY
// does not name the host. Only plain http:// proxies are spoken to (a CONNECT
// tunnel for https); another scheme or a bad authority is an error.
Result<std::optional<Proxy>> ProxyFor(const URLParts& url);

// The head of the CONNECT request that opens a tunnel to `url`'s host and port.
std::string TunnelRequest(const Proxy& proxy, const URLParts& url);

// The proxy's answer to a CONNECT request, read as it arrives (no body).
class TunnelAnswer {
 public:
  TunnelAnswer();
  ~TunnelAnswer();
  TunnelAnswer(const TunnelAnswer&) = delete;
  TunnelAnswer& operator=(const TunnelAnswer&) = delete;

  // Takes the next bytes read; false when they are no answer head.
  bool Put(std::string_view bytes);
  // Whether the whole head has arrived.
  bool Done() const;
  // Once Done(): nothing when the tunnel is open, else why not.
  std::optional<std::string> Refusal() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zarvo::http
