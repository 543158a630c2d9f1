/*
 * Splits URLs into what a request needs and resolves redirect targets. ParseURL takes the scheme,
 * cuts the fragment, hands the authority to SplitAuthority and checks what remains as the request
 * target. ResolveReference works on text alone and returns a string that has not been checked, so
 * its result has to go through ParseURL before it is used as parts.
 */
#include "foundation/http/url.h"

#include <fmt/format.h>

#include <charconv>

#include "foundation/text/strings.h"

namespace zarvo::http {
namespace {

Result<uint16_t> ParsePort(std::string_view text) {
  // Wider than the port itself, so that 99999 is seen as too large and does not wrap to 34463.
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "80a", which from_chars would otherwise
  // accept as 80.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return Fail(
        Error::Plain("URL rejected: Port number was not a decimal number between 0 and 65535"));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

// `host` is written before the port is parsed, so after a failure it may already have changed; use
// the outputs on success alone. "user@[::1]:8443" gives "::1" and 8443.
Status SplitAuthority(std::string_view authority, std::string& host, uint16_t& port) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  // Brackets are handled first because the colons inside them would be taken for the start of a
  // port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail(Error::Plain("URL rejected: Bad IPv6 address"));
    }
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Error::Plain("URL rejected: Bad IPv6 address"));
      port_text = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  } else {
    host = std::string(authority);
  }
  if (host.empty()) return Fail(Error::Plain("URL rejected: No host part in the URL"));
  // A bare colon, as in "host:", counts as no port and leaves `port` alone.
  if (!port_text.empty()) {
    auto parsed = ParsePort(port_text);
    if (!parsed) return Fail(parsed.error());
    port = *parsed;
  }
  return {};
}

std::string URLParts::Authority() const {
  // A colon in the host can only mean an IPv6 literal here, which needs its brackets back before a
  // port can follow.
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port == (tls ? 443 : 80)) return name;
  return name + ":" + std::to_string(port);
}

Result<URLParts> ParseURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return Fail(Error::Plain("URL using bad/illegal format or missing URL"));
  }
  std::string scheme = text::ToLower(url.substr(0, scheme_end));
  URLParts parts;
  if (scheme == "https") {
    parts.tls = true;
    parts.port = 443;
  } else if (scheme == "http") {
    parts.tls = false;
    parts.port = 80;
  } else {
    return Fail(Error::Plain(fmt::format("Protocol \"{}\" not supported", scheme)));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t authority_end = rest.find_first_of("/?");
  if (auto status = SplitAuthority(rest.substr(0, authority_end), parts.host, parts.port);
      !status) {
    return Fail(status.error());
  }
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  parts.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  for (char c : parts.target) {
    // Spaces and line breaks would split the request line. The cast matters where char is signed:
    // bytes from 0x80 up would be negative and be refused too.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Fail(Error::Plain("URL rejected: Malformed input to a URL function"));
    }
  }
  return parts;
}

std::string ResolveReference(std::string_view base, std::string_view location) {
  if (auto colon = location.find("://");
      colon != std::string_view::npos && location.find_first_of("/?#") > colon) {
    return std::string(location);
  }
  base = base.substr(0, base.find('#'));
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  if (location.starts_with("//"))
    return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  // Starts behind the "://", whose own slashes would otherwise be found.
  const size_t path_start = base.find_first_of("/?", scheme_end + 3);
  std::string_view origin = base.substr(0, path_start);
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  // The query goes first because a slash inside it would mislead the search for the last
  // directory.
  path = path.substr(0, path.find('?'));
  if (location.starts_with('?'))
    return std::string(origin) + std::string(path) + std::string(location);
  if (!path.starts_with('/')) path = "/";
  // Keeps the directory with its slash: "/a/b" becomes "/a/".
  path = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(path) + std::string(location);
}

}  // namespace zarvo::http
