#include "foundation/config/json_fields.h"

#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zarvo::helpers {
namespace {

using nlohmann::json;

struct Pair {
  std::string key;
  json value;
};

// Collects the top level of a document: its type and, for an object, its
// pairs in document order (duplicates kept). Nested containers are recorded
// only by their type, which is all a flat record needs to refuse them.
class TopLevelCollector final : public nlohmann::json_sax<json> {
 public:
  json::value_t top_type = json::value_t::discarded;
  std::vector<Pair> pairs;
  std::string error;

  bool null() override { return Value(nullptr); }
  bool boolean(bool value) override { return Value(value); }
  bool number_integer(number_integer_t value) override { return Value(value); }
  bool number_unsigned(number_unsigned_t value) override { return Value(value); }
  bool number_float(number_float_t value, const string_t&) override { return Value(value); }
  bool string(string_t& value) override { return Value(value); }
  bool binary(binary_t&) override { return Value(json::binary({})); }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& key) override {
    // Keys inside nested containers are not recorded, in line with their values, which Value drops
    // at depth 2 and below.
    if (depth_ == 1) key_ = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // Drop the "[json.exception.parse_error.101] " tag, and the echo of the
    // text that was read, which may be part of a credential.
    if (error.starts_with('[')) {
      if (auto end = error.find("] "); end != std::string::npos) error.erase(0, end + 2);
    }
    // Returning false afterwards makes sax_parse return false, and the caller then uses the
    // cleaned text as its error.
    if (auto echo = error.find("; last read: "); echo != std::string::npos) error.erase(echo);
    return false;
  }

 private:
  // Depth 0 is the document itself and depth 1 its direct members. The check on top_type leaves
  // out the elements of a top-level array, which have no key.
  bool Value(json value) {
    if (depth_ == 0) {
      top_type = value.type();
    } else if (depth_ == 1 && top_type == json::value_t::object) {
      pairs.push_back({key_, std::move(value)});
    }
    return true;
  }
  // The container is recorded before the depth grows, so it counts as a value of its parent. For
  // {"a":{"b":1}} this yields one pair, "a" with an empty object; the 1 arrives at depth 2 and is
  // dropped.
  bool Open(json container) {
    Value(std::move(container));
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

// Case-insensitive key comparison. Besides ASCII letters, the two non-ASCII
// letters whose case folding reaches ASCII (U+017F long s, U+212A Kelvin
// sign) count as "s" and "k".
bool KeyMatches(std::string_view key, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char got = 0;
    if (key.substr(i).starts_with("\xc5\xbf")) {
      got = 's';
      i += 2;
    } else if (key.substr(i).starts_with("\xe2\x84\xaa")) {
      got = 'k';
      i += 3;
    } else {
      got = lower(key[i]);
      i += 1;
    }
    if (got != lower(want)) return false;
  }
  return i == key.size();
}

Error TypeMismatch(const json& value, std::string_view key, std::string_view type) {
  return Error::Plain(
      fmt::format("json: cannot decode {} into {} of type {}", value.type_name(), key, type));
}

}  // namespace

// Returns success for a null document without touching any target. Unknown keys are skipped, and
// for repeated keys the later valid value wins because pairs are applied in document order.
Status DecodeJsonFields(std::string_view text, std::span<const JsonField> fields) {
  TopLevelCollector collector;
  if (!json::sax_parse(text.begin(), text.end(), &collector)) {
    return Fail(Error::Plain(collector.error));
  }
  if (collector.top_type == json::value_t::null) return {};
  if (collector.top_type != json::value_t::object) {
    return Fail(Error::Plain(
        fmt::format("json: cannot decode {} as an object", json(collector.top_type).type_name())));
  }

  // Only the first mismatch is kept and the loop goes on, so later valid fields are still stored
  // before the error is returned.
  std::optional<Error> mismatch;
  for (const Pair& pair : collector.pairs) {
    const JsonField* field = nullptr;
    for (const JsonField& candidate : fields) {
      if (KeyMatches(pair.key, candidate.key)) field = &candidate;
    }
    if (field == nullptr) continue;
    const json& value = pair.value;

    // Regions come before the null check because FromJSON decides what null means for them. A bad
    // region returns at once, ahead of any mismatch noted earlier, and the pairs after it are not
    // applied.
    if (auto* const* region = std::get_if<regions::Region*>(&field->target)) {
      auto decoded = regions::FromJSON(value);
      if (!decoded) return Fail(decoded.error());
      **region = *decoded;
      continue;
    }
    // For the other types null means "leave the target as it is", which preserves defaults set by
    // the caller.
    if (value.is_null()) continue;

    std::optional<Error> problem;
    if (auto* const* text_field = std::get_if<std::string*>(&field->target)) {
      if (value.is_string()) {
        **text_field = value.get<std::string>();
      } else {
        problem = TypeMismatch(value, field->key, "string");
      }
    } else if (auto* const* flag = std::get_if<bool*>(&field->target)) {
      if (value.is_boolean()) {
        **flag = value.get<bool>();
      } else {
        problem = TypeMismatch(value, field->key, "bool");
      }
    } else if (auto* const* number = std::get_if<int64_t*>(&field->target)) {
      // The parser reports non-negative integers as unsigned, so these are checked against the
      // int64 maximum: 9223372036854775808 is refused. Negative ones such as -5 take the next
      // branch, and 1.0 is a float and a mismatch.
      if (value.is_number_unsigned() &&
          value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        **number = static_cast<int64_t>(value.get<uint64_t>());
      } else if (value.is_number_integer() && !value.is_number_unsigned()) {
        **number = value.get<int64_t>();
      } else {
        problem = TypeMismatch(value, field->key, "int64");
      }
    }
    if (problem && !mismatch) mismatch = problem;
  }
  if (mismatch) return Fail(*mismatch);
  return {};
}

}  // namespace zarvo::helpers
