/*
 * Masks URL queries in text, normalises method and header names, and wraps a client so that chosen
 * headers go out on each request. MaskURLQueryValues finds the URLs and passes each down through
 * helpers that split off the query, then its elements, then their values, all appending to one
 * output string. The wrapper canonicalizes its headers once at construction; for each request it
 * edits a copy and hands that to the wrapped client.
 */
#include "foundation/http/client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "foundation/buildflags/buildflags.h"
#include "foundation/regions/regions.h"
#include "foundation/text/strings.h"

namespace zarvo::http {
namespace {

using text::EqualsIgnoreCase;

bool IsSchemeChar(char c) {
  // The cast is required: isalnum is undefined for negative values, which a plain char above 0x7f
  // may have.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool EndsURL(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

void AppendMasked(std::string& out, std::string_view value) {
  constexpr size_t kShown = 4;
  // "abcdefgh" becomes "****efgh". A value of four or fewer characters is hidden whole, since
  // showing its last four would reveal all of it.
  size_t hidden = value.size() > kShown ? value.size() - kShown : value.size();
  out.append(hidden, '*');
  out += value.substr(hidden);
}

// The query of one URL, masked element by element.
void AppendMaskedQuery(std::string& out, std::string_view query) {
  // `<=` lets an empty query or one ending in "&" finish with an empty element, which adds
  // nothing. After the last element `start` is size + 1, which ends the loop.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view element = query.substr(start, end - start);
    // Only the first "=" separates name from value, so in "k=a=bcdef" the value is "a=bcdef" and
    // the result "k=***cdef".
    if (size_t equals = element.find('='); equals != std::string_view::npos) {
      out += element.substr(0, equals + 1);
      AppendMasked(out, element.substr(equals + 1));
    } else {
      AppendMasked(out, element);
    }
    if (end < query.size()) out += '&';
    start = end + 1;
  }
}

void AppendMaskedURL(std::string& out, std::string_view url) {
  size_t question = url.find('?');
  if (question == std::string_view::npos) {
    out += url;
    return;
  }
  size_t hash = url.find('#', question);
  if (hash == std::string_view::npos) hash = url.size();
  out += url.substr(0, question + 1);
  AppendMaskedQuery(out, url.substr(question + 1, hash - question - 1));
  out += url.substr(hash);
}

}  // namespace

std::string MaskURLQueryValues(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    // `done` is the end of the input already written out. A "://" before it lies inside a URL
    // handled earlier, such as one carried in a query value, and would otherwise be written twice.
    if (mark < done) continue;
    size_t begin = mark;
    while (begin > done && IsSchemeChar(text[begin - 1])) --begin;
    size_t end = mark + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    out += text.substr(done, begin - done);
    AppendMaskedURL(out, text.substr(begin, end - begin));
    done = end;
  }
  out += text.substr(done);
  return out;
}

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  auto found = std::ranges::find_if(
      headers, [&](const Header& header) { return EqualsIgnoreCase(header.name, name); });
  if (found == headers.end()) return std::nullopt;
  return found->value;
}

std::string methodWord(std::string_view method) {
  // Besides giving a default word, this keeps `begin() + 1` below within the string. The first
  // letter is left as it is: "POST" gives "Post", but "post" stays "post".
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
    // Works on a copy so that an unsuitable character found midway can still return the original:
    // "x-foo bar" comes back unchanged, not half converted.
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
  // Goes over the member because the parameter of similar name has already been moved from.
  for (auto& header : headers_) header.name = CanonicalHeaderKey(header.name);
}

Result<Response> transportWithCustomHeaders::RoundTrip(const Request& request) {
  Request copy = request;
  // Removal must come before the insertion, or it would erase the wrapper's own headers too. Names
  // match without regard to case, so a request's "user-agent" gives way to "User-Agent", and
  // repeated names in headers_ are all sent.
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
