/*
 * Chooses a proxy from the environment and speaks the CONNECT exchange that opens a tunnel through
 * it. ProxyFor first asks the exclusion list, then the variable for the URL's scheme, then the
 * general one, and splits the value into host, port and credentials. TunnelRequest turns that
 * result into bytes to send, and TunnelAnswer takes the reply piece by piece: Put until Done, then
 * Refusal.
 */
#include "foundation/http/proxy.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "foundation/text/strings.h"

namespace zarvo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using text::EqualsIgnoreCase;

// An empty variable counts as unset, so an empty lower-case one gives way to the upper-case one. A
// null `upper` means there is no second name to try. The returned text belongs to the environment
// and must not be freed.
const char* Environment(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((value == nullptr || *value == '\0') && upper != nullptr) value = std::getenv(upper);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool ExcludedByNoProxy(std::string_view host) {
  const char* list = Environment("no_proxy", "NO_PROXY");
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = text::Trim(rest.substr(0, comma), " \t");
    // Without the npos case, npos + 1 would wrap to 0 and the last entry would be read again for
    // ever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return true;
    // ".example" and "example" thus mean the same: the name itself and the names below it.
    if (entry.starts_with('.')) entry.remove_prefix(1);
    // An empty entry, as between two commas, would otherwise match a host that ends in a dot.
    if (entry.empty()) continue;
    if (EqualsIgnoreCase(host, entry)) return true;
    // The dot keeps the match to whole labels. For repo.example, the entry "example" finds the dot
    // at index 12 - 7 - 1 = 4, while "po.example" finds an "e" at index 1 and fails.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualsIgnoreCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// Decodes %XX where two hex digits follow and copies the rest as it is: "agent%40x" becomes
// "agent@x", while "%4z" and a trailing "%4" stay.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Base64(std::string_view data) {
  // Four characters for each begun group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 14 bytes need 4 * 5 + 1 = 21. The returned length leaves the NUL out, and the resize
  // drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(std::max(length, 0)));
  return out;
}

}  // namespace

Result<std::optional<Proxy>> ProxyFor(const URLParts& url) {
  if (ExcludedByNoProxy(url.host)) return std::optional<Proxy>();
  const char* value =
      url.tls ? Environment("https_proxy", "HTTPS_PROXY") : Environment("http_proxy", nullptr);
  if (value == nullptr) value = Environment("all_proxy", "ALL_PROXY");
  if (value == nullptr) return std::optional<Proxy>();
  std::string_view rest(value);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string name = text::ToLower(rest.substr(0, scheme));
    if (name != "http") {
      return Fail(Error::Plain(fmt::format("Unsupported proxy scheme \"{}\"", name)));
    }
    rest.remove_prefix(scheme + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  Proxy proxy;
  // proxy.port still holds its default here and keeps it when the authority names no port.
  if (auto status = SplitAuthority(authority, proxy.host, proxy.port); !status) {
    return Fail(Error::Plain("Unsupported proxy syntax"));
  }
  // The last "@" is also where SplitAuthority cuts, so both agree on the user part. Decoding comes
  // after the cut, so an escaped %40 is not taken for the separator.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    proxy.authorization = "Basic " + Base64(PercentDecode(authority.substr(0, at)));
  }
  return std::optional<Proxy>(std::move(proxy));
}

// The port is written even when it is the scheme's default, unlike in URLParts::Authority. An IPv6
// host is stored without brackets and gets them back here.
std::string TunnelRequest(const Proxy& proxy, const URLParts& url) {
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n",
                                 url.host.find(':') != std::string::npos
                                     ? "[" + url.host + "]:" + std::to_string(url.port)
                                     : url.host + ":" + std::to_string(url.port));
  if (!proxy.authorization.empty()) {
    head += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Keeps the Beast types out of the header. The destructor is defined below this struct because
// unique_ptr needs the complete type to delete it.
struct TunnelAnswer::State {
  bhttp::response_parser<bhttp::empty_body> parser;
  beast::flat_buffer buffer;
};

TunnelAnswer::TunnelAnswer() : state_(std::make_unique<State>()) {
  state_->parser.skip(true);  // the answer to CONNECT has no body
}
TunnelAnswer::~TunnelAnswer() = default;

bool TunnelAnswer::Put(std::string_view bytes) {
  auto room = state_->buffer.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  state_->buffer.commit(bytes.size());
  boost::system::error_code ec;
  // Bytes the parser did not use stay in the buffer and are offered again together with the next
  // piece, so a piece may end in the middle of a line.
  state_->buffer.consume(state_->parser.put(state_->buffer.data(), ec));
  // need_more means the head is well formed so far but incomplete, which is no failure.
  return !ec || ec == bhttp::error::need_more;
}

bool TunnelAnswer::Done() const { return state_->parser.is_done(); }

std::optional<std::string> TunnelAnswer::Refusal() const {
  const unsigned status = state_->parser.get().result_int();
  // Integer division accepts the whole 2xx range: 200 / 100 is 2, while 407 / 100 is 4.
  if (status / 100 == 2) return std::nullopt;
  return fmt::format("CONNECT tunnel failed, response {}", status);
}

}  // namespace zarvo::http
