// The roles' metadata: the signed envelope, expiry, root, the referrers'
// file descriptions, targets and delegations.
#include <fmt/format.h>
#include <fnmatch.h>

#include <charconv>
#include <cstdio>

#include "tuf/internal.h"

namespace tuf::internal {
namespace {

using nlohmann::json;

// Whether brackets outside strings nest deeper than `limit`, checked before
// a document is parsed into a tree (the one-pass reader counts for itself).
// A scan of the bytes, not nlohmann's parse
// callback: that callback makes the parser copy every key and keep a stack
// of flags, and parses a 10,000-target document over ten times slower.
bool NestedDeeperThan(std::string_view bytes, int limit) {
  // Counts open brackets. With a limit of 1, "[[" reaches 2 and is refused at the second bracket,
  // before the rest is scanned. An unmatched closer only lowers the count; judging the syntax is
  // left to the parse that follows.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::optional<std::time_t> ParseExpiry(const std::string& text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // These are the positions between the separators. Checking them first means the std::stoi calls
  // below see digits only and cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::tm tm{};
  auto number = [&](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
  // std::tm counts years from 1900 and months from 0, so "2027-01" becomes 127 and 0.
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  // Second 60 allows for a leap second; timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return ::timegm(&tm);
}

// An entry that ParseTargets accepted.
TargetFile TargetFileOf(const json& entry) {
  // The length and the hashes are dereferenced without a check, so this may only be given an entry
  // that passed the checks made while reading.
  TargetFile file;
  file.length = static_cast<uint64_t>(*IntegerField(entry, "length"));
  for (const auto& [algorithm, digest] : entry.find("hashes")->items()) {
    file.hashes.emplace(algorithm, digest.get<std::string>());
  }
  if (auto custom = entry.find("custom"); custom != entry.end()) file.custom = *custom;
  return file;
}

}  // namespace

// Returns null both for a missing key and for a value that is not an object, so lookups can be
// chained without testing the type first. A member holding JSON null still gives a pointer. The
// pointer refers into `object` and lasts no longer than it.
const json* Field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> IntegerField(const json& object, const char* key) {
  const json* value = Field(object, key);
  if (value == nullptr) return std::nullopt;
  // nlohmann/json keeps non-negative integers as unsigned and also reports them as integers, so
  // this case must come first. Otherwise 9223372036854775808 would wrap to a negative number
  // instead of being refused.
  if (value->is_number_unsigned()) {
    auto v = value->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  // Floating-point numbers end up here, so 1.0 is not taken for 1.
  return std::nullopt;
}

const std::string* StringField(const json& object, const char* key) {
  const json* value = Field(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Reads the envelope and the fields common to the roles, and refuses a document of another type.
// It checks neither signatures nor expiry; callers do that with CheckSignatures and
// CheckNotExpired, on the canonical bytes and the time kept here.
Result<Signed> ParseSigned(std::string_view bytes, std::string_view type, std::string_view name) {
  auto invalid = [&](std::string_view why) {
    return Fail(VerificationError(fmt::format("failed to decode {}: {}", name, why)));
  };
  const bool collect_entries = type == "targets";
  ReadDocument read;
  ReadOutcome outcome =
      ReadSignedDocument(bytes, collect_entries, kMaxNestingDepth, read, bytes.size());
  if (outcome == ReadOutcome::kUnsorted) {
    // Keys out of order (or repeated, where the last one counts) in a
    // document that only nlohmann/json reads: read again from the tree's
    // text, whose objects are sorted. The RapidJSON walk sorts them itself.
    if (NestedDeeperThan(bytes, kMaxNestingDepth)) return invalid("nested too deeply");
    json whole = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (whole.is_discarded()) return invalid("not a JSON object");
    // The dumped text is a temporary that ends with this statement, so nothing kept in `read` may
    // point into it.
    outcome = ReadSignedDocument(whole.dump(-1, ' ', false, json::error_handler_t::replace),
                                 collect_entries, kMaxNestingDepth, read, bytes.size());
  }
  if (outcome == ReadOutcome::kTooDeep) return invalid("nested too deeply");
  json& whole = read.whole;
  // This also catches a second kUnsorted outcome, so the reread happens at most once.
  if (outcome != ReadOutcome::kRead || !whole.is_object()) return invalid("not a JSON object");
  Signed document;
  auto signed_part = whole.find("signed");
  auto signatures = whole.find("signatures");
  if (signed_part == whole.end() || !signed_part->is_object()) return invalid("no signed object");
  if (signatures == whole.end() || !signatures->is_array()) return invalid("no signatures list");
  // Moving one member's value out leaves the `signatures` iterator valid, since the containing
  // object itself is not changed.
  document.signed_part = std::move(*signed_part);
  document.signatures = std::move(*signatures);
  // Each key signs once: a repeated key id could count one signature twice
  // wherever signatures are counted by id.
  std::set<std::string_view> key_ids;
  for (const auto& entry : document.signatures) {
    const std::string* key_id = StringField(entry, "keyid");
    // An entry without a string key id is let through, since CheckSignatures skips it anyway.
    if (key_id != nullptr && !key_ids.insert(*key_id).second) {
      return invalid(fmt::format("key id {} repeated in signatures", *key_id));
    }
  }
  // The entries are offsets into the canonical text, so they are only meaningful together with the
  // `canonical` moved in below.
  document.entries = std::move(read.entries);
  document.invalid_entry = std::move(read.invalid_entry);
  const json& part = document.signed_part;

  const std::string* found_type = StringField(part, "_type");
  // Without this, a validly signed document of one role could be passed off as another's when both
  // roles share a key.
  if (found_type == nullptr || *found_type != type) {
    return invalid(fmt::format("expected _type {}", type));
  }
  document.type = *found_type;
  const std::string* spec_version = StringField(part, "spec_version");
  // The dot matters: "1" and "1.0.19" pass, while "10.0" does not.
  if (spec_version == nullptr || !(*spec_version == "1" || spec_version->starts_with("1."))) {
    return invalid("unsupported spec_version");
  }
  auto version = IntegerField(part, "version");
  if (!version || *version < 1) return invalid("invalid version");
  document.version = *version;
  const std::string* expires = StringField(part, "expires");
  auto expiry = expires != nullptr ? ParseExpiry(*expires) : std::nullopt;
  if (!expiry) return invalid("invalid expires");
  document.expires = *expiry;
  // Reported last, so a document with a bad field is refused for that field even if it also holds
  // a number without a canonical form.
  if (read.canonical_error) return invalid(*read.canonical_error);
  document.canonical = std::move(read.canonical);
  return document;
}

// Compared in seconds: the clock's nanoseconds end in 2262, well before
// the expiry years metadata may carry.
bool HasExpired(std::time_t expires, TimePoint now) {
  // The moment of expiry itself counts as expired: a document that expires at 00:00:00 is refused
  // at 00:00:00 and accepted one second earlier.
  return expires <= std::chrono::system_clock::to_time_t(now);
}

// Kept apart from parsing, so that a caller can still read a document whose time has passed and
// decide when expiry matters.
Status CheckNotExpired(const Signed& document, TimePoint now, std::string_view name) {
  if (HasExpired(document.expires, now)) {
    return Fail(VerificationError(fmt::format("{} has expired (possible freeze attack)", name)));
  }
  return {};
}

// Checks structure only. The caller still has to verify signatures and expiry before relying on
// the keys and roles returned.
Result<Root> ParseRoot(std::string_view bytes, std::string_view name) {
  auto document = ParseSigned(bytes, "root", name);
  if (!document) return Fail(document.error());
  Root root;
  root.document = std::move(*document);
  const json& part = root.document.signed_part;
  // When the field is absent, the default set by Root stays.
  if (const json* consistent = Field(part, "consistent_snapshot")) {
    if (!consistent->is_boolean()) {
      return Fail(
          VerificationError(fmt::format("failed to decode {}: invalid consistent_snapshot", name)));
    }
    root.consistent_snapshot = consistent->get<bool>();
  }
  const json* keys = Field(part, "keys");
  const json* roles = Field(part, "roles");
  if (keys == nullptr || roles == nullptr || !roles->is_object()) {
    return Fail(VerificationError(fmt::format("failed to decode {}: no keys or roles", name)));
  }
  auto ring = ParseKeyRing(*keys, name);
  if (!ring) return Fail(ring.error());
  root.keys = std::move(*ring);
  // All four roles are required, which is what lets CheckSelfSigned look up "root" with `at`
  // without a missing-key exception. Other role names in the object are ignored.
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    const json* entry = Field(*roles, role);
    if (entry == nullptr) {
      return Fail(VerificationError(fmt::format("failed to decode {}: no {} role", name, role)));
    }
    auto parsed = ParseRoleKeys(*entry, name);
    if (!parsed) return Fail(parsed.error());
    root.roles.emplace(role, std::move(*parsed));
  }
  return root;
}

// Shows only that the root meets the threshold it sets for itself. It says nothing about whether
// an earlier root approved it; that takes a CheckSignatures call with the earlier root's keys and
// role.
Status CheckSelfSigned(const Root& root, std::string_view name) {
  return CheckSignatures(root.document, root.keys, root.roles.at("root"), name);
}

// Reads what one document says of the files it refers to. The version is required while length and
// hashes are optional, and one bad entry refuses the whole list.
Result<std::map<std::string, MetaFile>> ParseMetaFiles(const json& meta, std::string_view name) {
  auto invalid = [&] {
    return Fail(VerificationError(fmt::format("failed to decode {}: invalid meta", name)));
  };
  if (!meta.is_object()) return invalid();
  std::map<std::string, MetaFile> files;
  for (const auto& [file, entry] : meta.items()) {
    MetaFile parsed;
    auto version = IntegerField(entry, "version");
    if (!version || *version < 1) return invalid();
    parsed.version = *version;
    // Testing for presence first separates an absent length, which is allowed, from one that is
    // present but unusable, such as a string or null.
    if (Field(entry, "length") != nullptr) {
      auto length = IntegerField(entry, "length");
      if (!length || *length < 0) return invalid();
      parsed.length = static_cast<uint64_t>(*length);
    }
    if (const json* hashes = Field(entry, "hashes")) {
      // An empty hashes object is refused because it would look like a check on the file while
      // offering nothing to compare.
      if (!hashes->is_object() || hashes->empty()) return invalid();
      for (const auto& [algorithm, digest] : hashes->items()) {
        if (!digest.is_string()) return invalid();
        parsed.hashes.emplace(algorithm, digest.get<std::string>());
      }
    }
    files.emplace(file, std::move(parsed));
  }
  return files;
}

bool IsTopLevelRole(std::string_view role) {
  return role == "root" || role == "timestamp" || role == "snapshot" || role == "targets";
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

// ParseTargets refuses a role with both paths and prefixes, so at most one of the two lists has
// anything in it. With neither, the role covers nothing.
bool Delegation::Covers(const std::string& target_path) const {
  for (const auto& pattern : paths) {
    if (PathMatches(pattern, target_path)) return true;
  }
  if (!path_hash_prefixes.empty()) {
    // The hash is taken of the path text, not of the file's content. It is computed once, and only
    // for roles that use prefixes.
    std::string digest = HexDigest("sha256", target_path);
    for (const auto& prefix : path_hash_prefixes) {
      if (digest.starts_with(prefix)) return true;
    }
  }
  return false;
}

namespace {

// An entry of exactly the usual form, `{"hashes":{"<name>":"<digest>",...},"length":<n>}`
// in canonical JSON, read directly; nothing for any other form. Listing
// thousands of entries through the JSON parser costs a parser per entry.
std::optional<TargetFile> PlainFileOf(std::string_view text) {
  // Consumes the expected text on a match and leaves `text` untouched otherwise, which lets the
  // loop below probe for a comma.
  auto take = [&](std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
  };
  // A string without escapes or control characters, up to its closing quote.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    size_t end = 0;
    while (end < text.size() && text[end] != '"') {
      // The cast matters: where char is signed, bytes of multibyte UTF-8 characters would be
      // negative and look like control characters. An escape makes the whole entry fall back to
      // the JSON parser.
      if (text[end] == '\\' || static_cast<unsigned char>(text[end]) < 0x20) return std::nullopt;
      ++end;
    }
    if (end == text.size()) return std::nullopt;
    std::string_view value = text.substr(0, end);
    text.remove_prefix(end + 1);
    return value;
  };
  TargetFile file;
  if (!take(R"({"hashes":{)")) return std::nullopt;
  // The body runs at least once, so an empty hashes object is not taken as plain. For
  // {"hashes":{"sha256":"ab01"},"length":13} one round stores sha256 with ab01, no comma follows,
  // and 13 is then read as the length.
  do {
    if (!take("\"")) return std::nullopt;
    auto name = plain_string();
    if (!name || !take(":\"")) return std::nullopt;
    auto digest = plain_string();
    if (!digest) return std::nullopt;
    file.hashes.emplace(*name, *digest);
  } while (take(","));
  if (!take(R"(},"length":)")) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), file.length);
  // Only the closing brace may remain. A member sorted after "length" leaves more text here, and
  // one sorted before "hashes", such as "custom", has already failed the first match.
  if (error != std::errc() || std::string_view(end, text.data() + text.size()) != "}") {
    return std::nullopt;
  }
  return file;
}

// An entry that ParseTargets accepted, from its canonical form.
std::optional<TargetFile> FileOf(const Signed& document, const TargetEntry& entry) {
  const std::string_view text =
      std::string_view(document.canonical).substr(entry.offset, entry.length);
  // The direct read handles the common form; entries with custom data or escapes take the slower
  // parse below.
  if (auto plain = PlainFileOf(text)) return plain;
  // Canonical form leaves control characters such as a newline raw inside strings, which a JSON
  // parser refuses, so the text goes through EntryText first.
  json value = json::parse(EntryText(text), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return TargetFileOf(value);
}

}  // namespace

// A binary search that depends on the entries being in ascending path order, as the sorted keys of
// canonical JSON give them. Only the entry found is decoded.
std::optional<TargetFile> Targets::Find(const std::string& target_path) const {
  const std::string_view canonical = document.canonical;
  const auto& entries = document.entries;
  auto it = std::lower_bound(
      entries.begin(), entries.end(), target_path,
      [&](const TargetEntry& entry, const std::string& path) {
        // The path in the canonical text still carries escapes for quotes and backslashes, so it
        // is compared through CompareWrittenKey and not as plain bytes.
        return CompareWrittenKey(canonical.substr(entry.path_offset, entry.path_length), path) < 0;
      });
  // The search yields the first entry not below the path, which need not be equal. With "a/x.deb"
  // and "b" listed, looking for "a/y" stops at "b", and this comparison turns that into no result.
  if (it == entries.end() ||
      CompareWrittenKey(canonical.substr(it->path_offset, it->path_length), target_path) != 0) {
    return std::nullopt;
  }
  return FileOf(document, *it);
}

// Decodes every entry into a new container, so Find is the cheaper choice for a single path.
TargetFiles Targets::All() const {
  const std::string_view canonical = document.canonical;
  TargetFiles files;
  files.reserve(document.entries.size());
  for (const auto& entry : document.entries) {
    if (auto file = FileOf(document, entry)) {
      files.emplace(WrittenKey(canonical.substr(entry.path_offset, entry.path_length)),
                    std::move(*file));
    }
  }
  return files;
}

// Takes over a document from ParseSigned that was read with type "targets", since the target
// entries are collected for that type alone. Signatures are not checked here.
Result<Targets> ParseTargets(Signed document, std::string_view name) {
  auto invalid = [&](std::string_view why) {
    return Fail(VerificationError(fmt::format("failed to decode {}: {}", name, why)));
  };
  Targets targets;
  // The entries hold offsets, not pointers, so they stay correct when the canonical string moves.
  targets.document = std::move(document);
  const json& part = targets.document.signed_part;
  const json* files = Field(part, "targets");
  if (files == nullptr || !files->is_object()) return invalid("no targets object");
  // Checked as the document was read.
  if (targets.document.invalid_entry) return invalid(*targets.document.invalid_entry);
  const json* delegations = Field(part, "delegations");
  // Delegations are optional; without them the key ring and the role list stay empty.
  if (delegations == nullptr) return targets;
  const json* keys = Field(*delegations, "keys");
  const json* roles = Field(*delegations, "roles");
  if (keys == nullptr || roles == nullptr || !roles->is_array())
    return invalid("invalid delegations");
  auto ring = ParseKeyRing(*keys, name);
  if (!ring) return Fail(ring.error());
  targets.delegation_keys = std::move(*ring);
  std::set<std::string> names;
  // The roles are kept in the order listed, which TUF uses as their priority.
  for (const auto& role : *roles) {
    const std::string* role_name = StringField(role, "name");
    if (role_name == nullptr || role_name->empty() || !names.insert(*role_name).second) {
      return invalid("invalid or repeated delegated role name");
    }
    // A delegated role named like a top-level one could be taken for it.
    if (IsTopLevelRole(*role_name)) {
      return invalid(fmt::format("delegated role {} has the name of a top-level role", *role_name));
    }
    // Key ids are not matched against the delegation keys here. An id without a key simply never
    // counts toward the threshold in CheckSignatures.
    auto role_keys = ParseRoleKeys(role, name);
    if (!role_keys) return Fail(role_keys.error());
    Delegation delegation{*role_name, std::move(*role_keys), {}, {}, false};
    const json* paths = Field(role, "paths");
    const json* prefixes = Field(role, "path_hash_prefixes");
    if (paths != nullptr && prefixes != nullptr)
      return invalid("both paths and path_hash_prefixes");
    // Both lists get the same checks, and the one that is absent is skipped, leaving its vector
    // empty.
    for (auto [list, out] : {std::pair{paths, &delegation.paths},
                             std::pair{prefixes, &delegation.path_hash_prefixes}}) {
      if (list == nullptr) continue;
      if (!list->is_array()) return invalid("invalid delegated paths");
      for (const auto& item : *list) {
        if (!item.is_string()) return invalid("invalid delegated paths");
        out->push_back(item.get<std::string>());
      }
    }
    if (const json* terminating = Field(role, "terminating")) {
      // A flag that is present must be a boolean, so null or 1 is refused and not read as the
      // default of false.
      if (!terminating->is_boolean()) return invalid("invalid terminating flag");
      delegation.terminating = terminating->get<bool>();
    }
    targets.delegations.push_back(std::move(delegation));
  }
  return targets;
}

}  // namespace tuf::internal
