// The canonical JSON form (OLPC) that signatures are made over.
#include <fmt/format.h>

#include "tuf/internal.h"

namespace tuf::internal {

using nlohmann::json;

// A plain scan: find_first_of looks each byte up in the set with memchr.
void AppendCanonicalString(std::string& out, std::string_view text) {
  // Only the quote and the backslash are escaped; all other bytes, line breaks included, go out
  // unchanged.
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text.substr(start, i - start));
    out += '\\';
    // The escaped character starts the next run: a"b is written as a, then a backslash, then "b by
    // the last append.
    start = i;
  }
  out.append(text.substr(start));
  out += '"';
}

// The first failure stays in status and makes the remaining calls return at once; the partial text
// is then discarded.
Result<std::string> CanonicalJSON(const json& value, size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  Status status;
  auto write = [&](auto&& self, const json& v, int depth) -> void {
    if (!status) return;
    // The outermost value has depth 0. The bound keeps deeply nested input from exhausting the
    // stack.
    if (depth > kMaxNestingDepth) {
      status = Fail(VerificationError("canonical JSON: nested too deeply"));
      return;
    }
    switch (v.type()) {
      case json::value_t::null:
        out += "null";
        break;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        // Kept apart from signed numbers so that values above the int64_t range, such as
        // 9223372036854775808, print exactly.
        out += std::to_string(v.get<uint64_t>());
        break;
      case json::value_t::string:
        AppendCanonicalString(out, v.get_ref<const std::string&>());
        break;
      case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ',';
          first = false;
          self(self, item, depth + 1);
        }
        out += ']';
        break;
      }
      case json::value_t::object: {
        // The object's map keeps its keys in byte order, which is the order
        // canonical JSON asks for.
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) out += ',';
          first = false;
          AppendCanonicalString(out, key);
          out += ':';
          self(self, item, depth + 1);
        }
        out += '}';
        break;
      }
      default:
        // Floating-point numbers end here: 1.5 is an error, not rounded.
        status = Fail(VerificationError("canonical JSON has no form for this value"));
    }
  };
  // A lambda cannot name itself, so it is passed to itself for the recursion.
  write(write, value, 0);
  if (!status) return Fail(status.error());
  return out;
}

}  // namespace tuf::internal
