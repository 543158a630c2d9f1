// Canonical JSON, the signed envelope and path patterns.
#include <gtest/gtest.h>

#include "tuf/internal.h"

namespace {

using nlohmann::json;
using tuf::internal::CanonicalJSON;
using tuf::internal::CheckNotExpired;
using tuf::internal::ParseKey;
using tuf::internal::ParseSigned;
using tuf::internal::ParseTargets;
using tuf::internal::PathMatches;

// Feeds literal and generated JSON text to the signed-document reader and holds the result against
// a reference: a plain nlohmann/json tree, an expected string or an expected refusal. ParseSigned
// turns text into a document with its canonical form, and ParseTargets consumes that document to
// check and look up entries; the expiry check works on the parsed document too. Key order in the
// inputs matters, because ReadSignedDocument finishes in one pass only while keys ascend by byte,
// so both orders are exercised. The path pattern cases stand apart and use no document.
TEST(CanonicalJSONTest, SortsKeysDropsSpaceAndEscapesOnlyQuoteAndBackslash) {
  // Parsing resolves the escapes first: the value of "a" then holds a real quote, backslash and
  // newline, and the last key is the two bytes C3 A9.
  json value = json::parse(R"({"b": [1, -2, true, null], "a": "x\"y\\z\n", "\u00e9": {}})");
  auto canonical = CanonicalJSON(value);
  ASSERT_TRUE(canonical);
  // The newline stays a raw byte, so canonical text is not necessarily valid JSON. Keys sort by
  // byte, which puts C3 A9 after "b".
  EXPECT_EQ(*canonical, "{\"a\":\"x\\\"y\\\\z\n\",\"b\":[1,-2,true,null],\"\xc3\xa9\":{}}");
  EXPECT_FALSE(CanonicalJSON(json::parse("{\"f\": 1.5}")));
}

// Nested(3) gives "[[[]]]". Parentheses matter in the constructor: with braces, depth would become
// a character instead of a count. Depth 0 would give no JSON value at all.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Custom target data may nest a little; nesting that would exhaust the stack
// of the recursive walks over a document (in a root of 512,000 bytes, or
// in snapshot or targets metadata of any listed length) is refused.
TEST(SignedDocumentTest, RefusesNestingTooDeepToWalk) {
  // Keys in canonical order (read in one pass) and not (read into a tree).
  for (bool sorted : {true, false}) {
    auto document = [&](const std::string& custom) {
      // In this branch the keys ascend by byte ('_' is 0x5F, below the lowercase letters), so the
      // reader gets as far as the nested value and its own depth limit applies.
      if (sorted) {
        return R"({"signatures":[],"signed":{"_type":"targets","custom":)" + custom +
               R"(,"expires":"2030-01-01T00:00:00Z","spec_version":"1.0.0","targets":{},)"
               R"("version":1}})";
      }
      // Here "expires" follows "version", so the one-pass reader stops at that key, before it
      // meets "custom". The nesting therefore has to be caught on the way through the tree.
      return R"({"signatures":[],"signed":{"_type":"targets","spec_version":"1.0.0","version":1,)"
             R"("expires":"2030-01-01T00:00:00Z","targets":{},"custom":)" +
             custom + "}}";
    };
    EXPECT_TRUE(ParseSigned(document(Nested(40)), "targets", "targets.json"));
    // The envelope and "signed" are already open around the value, so 97 brackets make 99
    // containers open at once. This is the deepest case that has to pass.
    EXPECT_TRUE(ParseSigned(document(Nested(97)), "targets", "targets.json"));
    // Brackets inside strings (after escaped quotes too) do not nest.
    EXPECT_TRUE(ParseSigned(document("[\"\\\"" + Nested(300) + "\"]"), "targets", "targets.json"));
    // 99 brackets make 101 open containers, just over the limit. 300,000 stands for input where
    // recursing without a limit would crash instead of returning an error.
    for (int depth : {99, 200, 300'000}) {
      auto parsed = ParseSigned(document(Nested(depth)), "targets", "targets.json");
      ASSERT_FALSE(parsed) << depth;
      // The kind is checked as well as the text, since callers can tell failures apart by Classify
      // without reading the message.
      EXPECT_EQ(tuf::Classify(parsed.error()), tuf::FailureKind::kVerification);
      EXPECT_NE(parsed.error().Message().find("nested too deeply"), std::string::npos);
    }
  }

  // CanonicalJSON also takes trees that never went through ParseSigned, so it needs a depth limit
  // of its own. The tree is built by hand to reach it directly.
  json deep = json::array();
  json* innermost = &deep;
  // The pointer stays valid because each array receives exactly one element and is never grown
  // again after innermost has moved into it.
  for (int i = 0; i < 300'000; ++i) innermost = &innermost->emplace_back(json::array());
  EXPECT_FALSE(CanonicalJSON(deep));
}

// The text of `value` with every object's keys in reverse order, and with
// `repeat` true the first key of each object written twice (the last one
// counts): input that the one-pass reader puts in canonical order as it
// walks it.
std::string Unsorted(const json& value, bool repeat) {
  if (value.is_array()) {
    std::string out = "[";
    // Elements keep their order, since order is part of an array's value; only objects nested
    // inside them are rewritten.
    for (size_t i = 0; i < value.size(); ++i) out += (i ? "," : "") + Unsorted(value[i], repeat);
    return out + "]";
  }
  if (!value.is_object()) return value.dump();
  std::string out = "{";
  // The stale copy goes first and the reverse loop writes the same key again at the end, so the
  // real value wins. With repeat, {"a":1,"b":2} becomes {"a":"stale","b":2,"a":1}.
  if (repeat && !value.empty()) out += json(value.begin().key()).dump() + ":\"stale\",";
  bool first = true;
  // A json object iterates in ascending key order, so walking it backwards gives descending keys,
  // and any object with two or more members breaks the order the one-pass reader needs.
  for (auto it = value.rbegin(); it != value.rend(); ++it) {
    // Keys go through dump() too, because some target paths in the cases contain quotes,
    // backslashes and newlines.
    out += (first ? "" : ",") + json(it.key()).dump() + ":" + Unsorted(it.value(), repeat);
    first = false;
  }
  return out + "}";
}

// Reading targets metadata in one pass (the canonical form written as it is
// parsed, entries checked and indexed instead of kept in the tree) must agree
// with the tree: same canonical form, same entries, same refusals, whatever
// the order of keys in the text.
TEST(SignedDocumentTest, OnePassReadAgreesWithTheTree) {
  // One digest is lower case and one upper case: both count as hexadecimal, and no digest length
  // is enforced, so short values will do.
  const json good_entry = {{"length", 13}, {"hashes", {{"sha256", "ab01"}, {"sha512", "CD"}}}};
  struct Case {
    const char* what;
    json entries;
    const char* refusal;  // nullptr when accepted
  };
  // In these initializers a list of pairs that start with a string becomes an object and other
  // lists become arrays, so {"00"} and {13} are arrays, and an empty object has to be spelled
  // json::object(). The length cases sit on both sides of the limit: INT64_MAX is accepted and
  // 9223372036854775808, one more, is refused. The last case has two bad entries, b and c, and
  // only the first is reported.
  const std::vector<Case> cases = {
      {"plain entries", {{"a/x.deb", good_entry}, {"b", good_entry}}, nullptr},
      {"custom data with escapes, control characters and nesting",
       {{"with \"quote\" \\ and \n",
         {{"length", 0},
          {"hashes", {{"sha256", "00"}}},
          {"custom", {{"z", {1, -2, nullptr, true, "t\tab\x01"}}, {"a", {{"\x7f", "é"}}}}}}}},
       nullptr},
      {"no entries", json::object(), nullptr},
      {"largest length and a member of its own",
       {{"big", {{"length", INT64_MAX}, {"hashes", {{"sha256", "00"}}}}},
        {"own", {{"length", 2}, {"hashes", {{"sha256", "00"}}}, {"zz", {{"a", 1}}}}},
        {"escaped hash name", {{"length", 2}, {"hashes", {{"sha\"256", "00"}}}}}},
       nullptr},
      {"length above the integer range",
       {{"t", {{"length", 9223372036854775808ull}, {"hashes", {{"sha256", "00"}}}}}},
       "invalid target t"},
      {"negative length",
       {{"t", {{"length", -1}, {"hashes", {{"sha256", "00"}}}}}},
       "invalid target t"},
      {"length as text",
       {{"t", {{"length", "13"}, {"hashes", {{"sha256", "00"}}}}}},
       "invalid target t"},
      {"length as a list",
       {{"t", {{"length", {13}}, {"hashes", {{"sha256", "00"}}}}}},
       "invalid target t"},
      {"no length", {{"t", {{"hashes", {{"sha256", "00"}}}}}}, "invalid target t"},
      {"no hashes", {{"t", {{"length", 1}}}}, "invalid target t"},
      {"empty hashes", {{"t", {{"length", 1}, {"hashes", json::object()}}}}, "invalid target t"},
      {"hashes as a list", {{"t", {{"length", 1}, {"hashes", {"00"}}}}}, "invalid target t"},
      {"hashes as text", {{"t", {{"length", 1}, {"hashes", "00"}}}}, "invalid target t"},
      {"entry as text", {{"t", "x"}}, "invalid target t"},
      {"entry as a list", {{"t", {1, 2}}}, "invalid target t"},
      {"digest not hexadecimal",
       {{"t", {{"length", 1}, {"hashes", {{"sha256", "0g"}}}}}},
       "invalid hash of target t"},
      {"digest as a number",
       {{"t", {{"length", 1}, {"hashes", {{"sha256", 5}}}}}},
       "invalid hash of target t"},
      {"digest as an object",
       {{"t", {{"length", 1}, {"hashes", {{"sha256", {{"x", "00"}}}}}}}},
       "invalid hash of target t"},
      {"first bad entry named",
       {{"a", good_entry}, {"b", {{"length", -1}}}, {"c", "x"}},
       "invalid target b"},
  };
  for (const Case& c : cases) {
    const json signed_part = {
        {"_type", "targets"},
        {"spec_version", "1.0.0"},
        {"version", 3},
        {"expires", "2030-01-01T00:00:00Z"},
        {"targets", c.entries},
        {"delegations", {{"keys", json::object()}, {"roles", json::array()}}}};
    const json whole = {{"signatures", {{{"keyid", "k"}, {"sig", "00"}}}}, {"signed", signed_part}};
    // The reference comes from the tree, independently of the reader under test. Refused cases
    // need a canonical form as well, so a bad entry here may not contain a fraction.
    const std::string expected_canonical = CanonicalJSON(signed_part).value();
    // The first two texts have sorted keys, compact and then with whitespace, and can be read in
    // one pass. The other two put "signed" before the last "signatures" and so fall back to the
    // tree.
    for (const std::string& text :
         {whole.dump(), whole.dump(1), Unsorted(whole, false), Unsorted(whole, true)}) {
      SCOPED_TRACE(std::string(c.what) + ": " + text);
      auto document = ParseSigned(text, "targets", "targets.json");
      // A bad entry does not fail this step; the refusal is expected from ParseTargets.
      ASSERT_TRUE(document);
      EXPECT_EQ(document->canonical, expected_canonical);
      // In the repeated-key text "signatures" first appears as "stale", so equality here shows
      // that the last occurrence was taken.
      EXPECT_EQ(document->signatures, whole["signatures"]);
      // The document is moved from here, so checks on its canonical form and signatures have to
      // come before this line.
      auto targets = ParseTargets(std::move(*document), "targets.json");
      if (c.refusal != nullptr) {
        ASSERT_FALSE(targets);
        // The whole message is compared, so all four texts of a case must name the same target for
        // the same reason.
        EXPECT_EQ(targets.error().Message(),
                  std::string("failed to decode targets.json: ") + c.refusal);
        continue;
      }
      ASSERT_TRUE(targets);
      const tuf::TargetFiles all = targets->All();
      // The loop below walks only the expected entries; the size check is what would catch extra
      // ones.
      ASSERT_EQ(all.size(), c.entries.size());
      for (const auto& [path, entry] : c.entries.items()) {
        auto found = targets->Find(path);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->length, entry["length"].get<uint64_t>());
        // Digests must come back as written: "CD" is not turned into lower case.
        EXPECT_EQ(json(found->hashes), entry["hashes"]);
        // An entry without "custom" yields null. Control characters stand raw in the canonical
        // form, so they have to be escaped again before an entry can be parsed back from it.
        EXPECT_EQ(found->custom, entry.value("custom", json()));
        EXPECT_EQ(json(all.at(path).hashes), entry["hashes"]);
        EXPECT_EQ(all.at(path).custom, found->custom);
        // A near miss must not match a neighbour in the index: "a/x.depx" style paths sort right
        // beside a real entry.
        EXPECT_FALSE(targets->Find(path + "x"));
      }
    }
  }
}

// Numbers without an integer form have no canonical form, wherever they
// stand in "signed" and whatever the order of keys; elsewhere they may stay.
TEST(SignedDocumentTest, RefusesNumbersWithoutCanonicalForm) {
  // The first text is sorted and hides 1.5 in an entry's custom data, which is kept out of the
  // tree. The second is out of order at "targets", before its 2.5 is reached, so the tree path has
  // to refuse it.
  for (
      const char* text : {
          R"({"signatures":[],"signed":{"_type":"targets","expires":"2030-01-01T00:00:00Z","spec_version":"1.0","targets":{"t":{"custom":1.5,"hashes":{"sha256":"00"},"length":1}},"version":1}})",
          R"({"signed":{"version":1,"targets":{},"spec_version":"1.0","expires":"2030-01-01T00:00:00Z","_type":"targets","x":[2.5]},"signatures":[]})",
      }) {
    auto document = ParseSigned(text, "targets", "targets.json");
    ASSERT_FALSE(document) << text;
    EXPECT_NE(document.error().Message().find("canonical JSON"), std::string::npos) << text;
  }
  // The 0.5 lies in "signatures", outside the part that is written canonically, so it does no
  // harm.
  EXPECT_TRUE(ParseSigned(
      R"({"signatures":[{"x":0.5}],"signed":{"_type":"timestamp","expires":"2030-01-01T00:00:00Z","spec_version":"1.0","version":1}})",
      "timestamp", "timestamp.json"));
}

// The text a document is read from, at the edges of what JSON allows:
// escapes, encodings, numbers beyond 64 bits, what surrounds the value. What
// is read must be what a whole parse into a tree reads, and what is refused
// is refused as not JSON.
TEST(SignedDocumentTest, ReadsTheTextAsATreeParseDoes) {
  const auto timestamp = [](const std::string& x, const std::string& signatures = "[]") {
    return R"({"signatures":)" + signatures +
           R"(,"signed":{"_type":"timestamp","expires":"2030-01-01T00:00:00Z",)"
           R"("spec_version":"1.0","version":1,"x":)" +
           x + "}}";
  };
  const std::string good = timestamp("0");
  struct Case {
    const char* what;
    std::string text;
    const char* refusal;  // a part of the message; nullptr when accepted
  };
  const std::vector<Case> cases = {
      {"NUL, quote and control escapes", timestamp(R"("a\u0000b\"\u001f\/")"), nullptr},
      {"surrogate pair", timestamp(R"("\ud83d\ude00\u00e9")"), nullptr},
      {"raw DEL and multibyte text", timestamp("\"\x7f\xc3\xa9\xf0\x9f\x98\x80\""), nullptr},
      {"minus zero and integer bounds",
       timestamp("[-0,0,-9223372036854775808,9223372036854775807,18446744073709551615]"), nullptr},
      {"integer beyond 64 bits outside signed", timestamp("1", "[18446744073709551616]"), nullptr},
      {"byte order mark", "\xef\xbb\xbf" + good, nullptr},
      {"surrounding whitespace", " \t\r\n" + good + " \n", nullptr},
      // nlohmann/json ends its input at a NUL byte, as a C string ends.
      {"NUL after the document", good + std::string("\0x", 2), nullptr},
      {"lone high surrogate", timestamp(R"("\ud800")"), "not a JSON object"},
      {"high surrogate then another escape", timestamp(R"("\ud800\u0041")"), "not a JSON object"},
      {"lone low surrogate", timestamp(R"("\udc00")"), "not a JSON object"},
      {"lone low surrogate in a key", timestamp(R"({"\udc00":1})"), "not a JSON object"},
      {"lone low surrogate in an unsorted key", timestamp(R"({"\udc00":1,"a":2})"),
       "not a JSON object"},
      {"bad hex escape", timestamp(R"("\u12g4")"), "not a JSON object"},
      {"unknown escape", timestamp(R"("\x")"), "not a JSON object"},
      {"raw control character", timestamp("\"a\x01\""), "not a JSON object"},
      {"raw newline", timestamp("\"a\nb\""), "not a JSON object"},
      {"encoded surrogate", timestamp("\"\xed\xa0\x80\""), "not a JSON object"},
      {"overlong encoding", timestamp("\"\xc0\xaf\""), "not a JSON object"},
      {"truncated sequence", timestamp("\"\xc3\""), "not a JSON object"},
      {"byte never in UTF-8", timestamp("\"\xff\""), "not a JSON object"},
      {"integer beyond 64 bits in signed", timestamp("18446744073709551616"), "canonical JSON"},
      {"negative integer beyond 64 bits", timestamp("-9223372036854775809"), "canonical JSON"},
      {"number out of range", timestamp("1e400"), "not a JSON object"},
      {"leading zero", timestamp("01"), "not a JSON object"},
      {"trailing garbage", good + " x", "not a JSON object"},
      {"second document", good + good, "not a JSON object"},
      {"trailing comma", timestamp("[1,]"), "not a JSON object"},
      {"empty", "", "not a JSON object"},
      {"whitespace only", " \n", "not a JSON object"},
      {"truncated", good.substr(0, good.size() - 1), "not a JSON object"},
      {"a list", "[" + good + "]", "not a JSON object"},
      {"a string", "\"x\"", "not a JSON object"},
      {"a number", "1", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = ParseSigned(c.text, "timestamp", "timestamp.json");
    if (c.refusal != nullptr) {
      ASSERT_FALSE(document);
      EXPECT_NE(document.error().Message().find(c.refusal), std::string::npos)
          << document.error().Message();
      continue;
    }
    ASSERT_TRUE(document) << document.error().Message();
    const json tree = json::parse(c.text);
    EXPECT_EQ(document->signed_part, tree["signed"]);
    EXPECT_EQ(document->signatures, tree["signatures"]);
    EXPECT_EQ(document->canonical, CanonicalJSON(tree["signed"]).value());
  }
}

// Expiry years run from 0000 to 9999, beyond both ends of the clock's
// nanosecond range (1677 to 2262).
TEST(SignedDocumentTest, ExpiryComparesInAnyYear) {
  struct Case {
    const char* expires;
    bool expired;
  };
  const auto now = std::chrono::system_clock::from_time_t(1'798'761'600);  // 2027-01-01
  // The instant of expiry itself counts as expired; one second later does not. The far years would
  // catch a wrapping 64-bit nanosecond count, which repeats about every 584.5 years: 1015 would
  // land near 2184 and look valid, 2263 near 1678 and look expired.
  for (const Case& c : {
           Case{"0001-01-01T00:00:00Z", true},
           Case{"1015-06-01T00:00:00Z", true},
           Case{"2026-12-31T23:59:59Z", true},
           Case{"2027-01-01T00:00:00Z", true},
           Case{"2027-01-01T00:00:01Z", false},
           Case{"2263-01-01T00:00:00Z", false},
           Case{"7958-03-01T00:00:00Z", false},
           Case{"9999-12-31T23:59:59Z", false},
       }) {
    auto document = ParseSigned(
        std::string(R"({"signatures":[],"signed":{"_type":"timestamp","spec_version":"1.0",)") +
            R"("version":1,"expires":")" + c.expires + R"("}})",
        "timestamp", "timestamp.json");
    // An old date must still parse, because expiry is judged separately by CheckNotExpired.
    ASSERT_TRUE(document) << c.expires;
    EXPECT_EQ(!CheckNotExpired(*document, now, "timestamp.json"), c.expired) << c.expires;
  }
}

TEST(PathPatternTest, WildcardsStopAtSlashes) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  for (const Case& c : {
           Case{"versions/*/*", "versions/2.18.0/zarvo-amd64.deb", true},
           Case{"versions/*", "versions/2.18.0/zarvo-amd64.deb", false},
           Case{"targets/*.tgz", "targets/foo.tgz", true},
           Case{"targets/*.tgz", "targets/foo.txt", false},
           Case{"foo-version-?.tgz", "foo-version-2.tgz", true},
           Case{"foo-version-?.tgz", "foo-version-alpha.tgz", false},
           Case{"*.tgz", "targets/foo.tgz", false},
           Case{"a?b", "a/b", false},
           Case{"foo.tgz", "foo.tgz", true},
       }) {
    // Pattern first, then path: both are plain strings, so swapped arguments would still compile.
    EXPECT_EQ(PathMatches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
  }
}

// One key counts once toward a threshold whatever form it is listed in: the
// same P-256 point given uncompressed and compressed is the same material.
TEST(KeyTest, AnEcPointIsOneKeyInEitherForm) {
  const char* forms[] = {
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE3xcg1pgjbajd1zvkZx7Ae41uCQEo\n"
      "yOv98ozLHV+5IRMCfn9HAWdpVp2uhegaHQUQcLzV+yjZuad3nymn/PBL2A==\n"
      "-----END PUBLIC KEY-----\n",
      "-----BEGIN PUBLIC KEY-----\n"
      "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgAC3xcg1pgjbajd1zvkZx7Ae41uCQEo\n"
      "yOv98ozLHV+5IRM=\n"
      "-----END PUBLIC KEY-----\n",
  };
  std::vector<std::string> materials;
  for (const char* pem : forms) {
    const json key = {
        {"keytype", "ecdsa"}, {"scheme", "ecdsa-sha2-nistp256"}, {"keyval", {{"public", pem}}}};
    auto parsed = ParseKey(tuf::internal::HexDigest("sha256", *CanonicalJSON(key)), key);
    ASSERT_TRUE(parsed);
    materials.push_back(parsed->material);
  }
  EXPECT_EQ(materials[0], materials[1]);
}

}  // namespace
