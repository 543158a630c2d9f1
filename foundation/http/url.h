// The parts of http:// and https:// URLs that a request and a redirect need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::http {

// The parts of an http:// or https:// URL that a request needs.
struct URLParts {
  bool tls = true;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 443;
  std::string target;  // path and query ("/" when empty); no fragment

  // The Host header's value: the port only when it is not the scheme's.
  std::string Authority() const;
};
// Fails with libcurl's texts: "URL rejected: ..." or "Protocol \"x\" not
// supported".
Result<URLParts> ParseURL(std::string_view url);
// The host and port of an authority ("user@host:port", "[::1]:8443"); the
// user part is dropped, and `port` is left as it is when none is named.
Status SplitAuthority(std::string_view authority, std::string& host, uint16_t& port);

// `location` (a redirect's Location: absolute, scheme-relative,
// path-absolute or relative to the base's directory) resolved against `base`.
std::string ResolveReference(std::string_view base, std::string_view location);

}  // namespace zarvo::http
