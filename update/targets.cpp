#include "update/targets.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "foundation/buildflags/buildflags.h"
#include "foundation/config/json_fields.h"
#include "foundation/env/env.h"
#include "foundation/http/query.h"
#include "foundation/osquery/shell.h"

namespace zarvo::update {

const Error ErrInvalidTarget = Error::Sentinel("update: target for update is invalid");
const Error ErrTargetMetadataMissing =
    Error::Sentinel("update: required metadata is missing from target");
const Error ErrTargetNotFound =
    Error::Sentinel("update: cannot find requested update target in TUF repository");
const Error ErrTriedToUpdate =
    Error::Sentinel("update: tried to update but it didn't kill current app");

std::string ErrLowVersion::Message() const {
  return fmt::format("update: Target version {} is lower than current version {}", Requested,
                     Current);
}

namespace {
std::string& packageTypeValue() {
  static std::string value = "rpm";
  return value;
}
}  // namespace

void InitPackageType(const Result<std::string>& detected) {
  packageTypeValue() = detected ? *detected : "rpm";
}

const std::string& packageType() { return packageTypeValue(); }

std::string targetPathFor(std::string_view version, std::string_view package_type) {
  return fmt::format("{}{}{}{}.{}", kTargetPathPrefix, version, kPackageBaseName,
                     buildflags::kArchName, package_type);
}

std::string targetPath(std::string_view version) { return targetPathFor(version, packageType()); }

namespace {

// Bytes taken by one character for a wildcard: a whole UTF-8 sequence when
// the lead byte announces one that is present, else a single byte.
size_t CharacterLength(std::string_view text, size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  if ((lead & 0xE0) == 0xC0) length = 2;
  if ((lead & 0xF0) == 0xE0) length = 3;
  if ((lead & 0xF8) == 0xF0) length = 4;
  if (at + length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

// Written out rather than run through a regular-expression engine: the
// backtracking engines at hand recurse per character and can exhaust the
// stack on a long path, and this one pattern is simple to match directly.
Result<std::string> extractVersionFromTargetPathFor(std::string_view path,
                                                    std::string_view package_type) {
  const std::string middle = fmt::format("{}{}", kPackageBaseName, buildflags::kArchName);
  // Does `path` hold middle, one character (not a line feed) and the type at `at`?
  auto tail_matches_at = [&](size_t at) {
    if (path.compare(at, middle.size(), middle) != 0) return false;
    size_t dot = at + middle.size();
    if (dot >= path.size() || path[dot] == '\n') return false;
    size_t type_at = dot + CharacterLength(path, dot);
    return path.compare(type_at, package_type.size(), package_type) == 0 &&
           type_at + package_type.size() <= path.size();
  };
  for (size_t start = path.find(kTargetPathPrefix); start != std::string_view::npos;
       start = path.find(kTargetPathPrefix, start + 1)) {
    size_t group = start + kTargetPathPrefix.size();
    // The group runs over anything but a line feed; the greedy match ends at
    // the last place where the rest of the pattern still follows.
    size_t limit = path.find('\n', group);
    if (limit == std::string_view::npos) limit = path.size();
    for (size_t end = limit; end > group; --end) {
      if (tail_matches_at(end)) return std::string(path.substr(group, end - group));
    }
  }
  return Fail(ErrInvalidTarget);
}

Result<std::string> ExtractVersionFromTargetPath(std::string_view path) {
  return extractVersionFromTargetPathFor(path, packageType());
}

// ---- Version order ----------------------------------------------------------

namespace {

struct ParsedVersion {
  std::array<std::string_view, 3> numbers;  // "0" stands for a missing short-form number
  std::string_view prerelease;              // without the "-"; empty when absent
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// A decimal number without leading zeros at the front of `rest`, consumed.
std::optional<std::string_view> TakeNumber(std::string_view& rest) {
  size_t n = 0;
  while (n < rest.size() && IsDigit(rest[n])) ++n;
  if (n == 0 || (n > 1 && rest[0] == '0')) return std::nullopt;
  std::string_view number = rest.substr(0, n);
  rest.remove_prefix(n);
  return number;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros
// when `numeric_rule` (pre-release), any when not (build).
bool ValidIdentifiers(std::string_view list, bool numeric_rule) {
  size_t begin = 0;
  while (true) {
    size_t end = list.find('.', begin);
    std::string_view ident =
        list.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), IsIdentChar)) return false;
    if (numeric_rule && AllDigits(ident) && ident.size() > 1 && ident[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    begin = end + 1;
  }
}

std::optional<ParsedVersion> ParseVersion(std::string_view text) {
  ParsedVersion parsed{{"0", "0", "0"}, {}};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto number = TakeNumber(rest);
    if (!number) return std::nullopt;
    parsed.numbers[i] = *number;
    if (rest.empty()) return parsed;  // the short forms end here, and so may the full one
    if (i < 2) {
      if (rest[0] != '.') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  if (rest[0] == '-') {
    size_t plus = rest.find('+');
    parsed.prerelease = rest.substr(1, plus == std::string_view::npos ? rest.npos : plus - 1);
    if (!ValidIdentifiers(parsed.prerelease, true)) return std::nullopt;
    rest.remove_prefix(1 + parsed.prerelease.size());
  }
  if (!rest.empty()) {
    if (rest[0] != '+' || !ValidIdentifiers(rest.substr(1), false)) return std::nullopt;
  }
  return parsed;
}

// Numbers of any size: the longer is larger, equal lengths compare as text.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is above its pre-releases
  if (b.empty()) return -1;
  while (!a.empty() && !b.empty()) {
    size_t ea = a.find('.');
    size_t eb = b.find('.');
    std::string_view ia = a.substr(0, ea);
    std::string_view ib = b.substr(0, eb);
    a = ea == std::string_view::npos ? std::string_view() : a.substr(ea + 1);
    b = eb == std::string_view::npos ? std::string_view() : b.substr(eb + 1);
    bool na = AllDigits(ia);
    bool nb = AllDigits(ib);
    int c = 0;
    if (na && nb) {
      c = CompareNumbers(ia, ib);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else {
      int t = ia.compare(ib);
      c = t < 0 ? -1 : (t > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;  // a prefix is lower
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  // Both texts are read as "v" + text, so the numbers start at once.
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  for (int i = 0; i < 3; ++i) {
    if (int c = CompareNumbers(pa->numbers[i], pb->numbers[i]); c != 0) return c;
  }
  return ComparePrerelease(pa->prerelease, pb->prerelease);
}

// ---- Target lookup ----------------------------------------------------------

std::string encodeTargetQuery(std::string_view uuid, std::string_view agent_key) {
  const std::map<std::string_view, std::string_view> params = {
      {"os", buildflags::kOsName},
      {"arch", buildflags::kArchName},
      {"uuid", uuid},
      {"agent_key", agent_key},
  };
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += http::QueryEscape(key) + "=" + http::QueryEscape(value);
  }
  return query;
}

Status decodeTarget(std::string_view body, Target& target) {
  const helpers::JsonField fields[] = {{"region", &target.Region}, {"target", &target.Version}};
  return helpers::DecodeJsonFields(body, fields);
}

TargetAnswer GetTarget(Env& env, const helpers::LoggerPtr& logger,
                       std::chrono::milliseconds request_time_limit) {
  TargetAnswer answer;
  auto uuid = helpers::GetHardwareUUID(env, helpers::ShellDatabase::kNone);
  if (!uuid) {
    answer.error = uuid.error();
    return answer;
  }
  // A configuration that cannot be read still sends the request, with the
  // defaults' empty agent key and region.
  helpers::ConfigResult read = env.ReadConfig(logger);
  http::Request request;
  request.url = regions::OsqueryURL(read.config.Region) + "/target?" +
                encodeTargetQuery(*uuid, read.config.AgentKey);
  auto client = env.NewPinnedClient();
  if (!client) {
    answer.error = client.error();
    return answer;
  }
  auto [context, cancel] = Context::WithTimeout(Context::Background(), request_time_limit);
  request.context = context;
  auto response = (*client)->Do(request);
  cancel();
  if (!response) {
    answer.error = response.error();
    return answer;
  }
  if (auto decoded = decodeTarget(response->body, answer.target); !decoded) {
    answer.error = decoded.error();
  }
  return answer;
}

}  // namespace zarvo::update
