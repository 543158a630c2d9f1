#include "foundation/http/client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "foundation/buildflags/buildflags.h"
#include "foundation/regions/regions.h"

namespace zarvo::http {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  auto found = std::ranges::find_if(
      headers, [&](const Header& header) { return EqualsIgnoreCase(header.name, name); });
  if (found == headers.end()) return std::nullopt;
  return found->value;
}

std::string methodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string word(method);
  std::transform(word.begin() + 1, word.end(), word.begin() + 1,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    auto u = static_cast<unsigned char>(c);
    // Names with characters outside a header token are left as they are.
    if (u <= ' ' || u >= 0x7f || c == ':') return std::string(name);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return key;
}

std::vector<Header> agentHeaders() {
  return {
      {"X-Zarvo-Agent-Version", std::string(buildflags::Version)},
      {"X-Zarvo-Agent-Environment", std::string(buildflags::Environment)},
      {"X-Zarvo-Agent-Os", std::string(buildflags::kOsName)},
      {"X-Zarvo-Agent-Arch", std::string(buildflags::kArchName)},
      {"User-Agent", regions::UserAgent()},
  };
}

transportWithCustomHeaders::transportWithCustomHeaders(std::vector<Header> headers,
                                                       ClientPtr wrappedTransport)
    : headers_(std::move(headers)), wrappedTransport_(std::move(wrappedTransport)) {
  for (auto& header : headers_) header.name = CanonicalHeaderKey(header.name);
}

Result<Response> transportWithCustomHeaders::RoundTrip(const Request& request) {
  Request copy = request;
  std::erase_if(copy.headers, [&](const Header& header) {
    return std::ranges::any_of(
        headers_, [&](const Header& own) { return EqualsIgnoreCase(own.name, header.name); });
  });
  copy.headers.insert(copy.headers.end(), headers_.begin(), headers_.end());
  return wrappedTransport_->Do(copy);
}

ClientPtr wrapTransportWithCustomHeaders(ClientPtr transport, std::vector<Header> headers) {
  return std::make_shared<transportWithCustomHeaders>(std::move(headers), std::move(transport));
}

}  // namespace zarvo::http
