// Signed TUF metadata as a repository serves it: the envelope, each role's
// fields, keys, role keys, meta file descriptions, targets and delegations,
// and the canonical JSON form that signatures are checked over.
//
// Canonical JSON must be stable: reading the form back and encoding it again
// gives the same bytes. The one-pass reader's canonical form of "signed"
// must be the tree's, byte for byte, for every document it reads (of any
// role, members sorted or not).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tuf/internal.h"

namespace {

using nlohmann::json;
using namespace tuf::internal;

// Lookups are bounded so that one input stays quick.
constexpr size_t kMaxKeysChecked = 8;
constexpr size_t kMaxSignaturesChecked = 8;
constexpr const char* kProbePaths[] = {"file.txt", "a/b/c.tar.gz", "", "/", "*"};

void CheckCanonicalForm(std::string_view bytes) {
  json value = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  auto canonical = CanonicalJSON(value);
  if (!canonical) return;
  // Control characters stay unescaped in the canonical form, which a strict
  // JSON reader refuses; everything it does read must encode the same.
  json again = json::parse(*canonical, nullptr, /*allow_exceptions=*/false);
  if (again.is_discarded()) return;
  auto twice = CanonicalJSON(again);
  if (!twice || *twice != *canonical) std::abort();
}

// Every key with the id it must have, so that key material gets parsed, and
// every signature tried against every parsed key.
void CheckKeys(const json& keys, const Signed& document) {
  if (!keys.is_object()) return;
  size_t checked = 0;
  for (const auto& [id, key] : keys.items()) {
    if (++checked > kMaxKeysChecked) break;
    (void)ParseKey(id, key);
    auto canonical = CanonicalJSON(key);
    if (!canonical) continue;
    auto parsed = ParseKey(HexDigest("sha256", *canonical), key);
    if (!parsed) continue;
    size_t signatures = 0;
    for (const auto& entry : document.signatures) {
      if (++signatures > kMaxSignaturesChecked) break;
      if (!entry.is_object() || !entry.contains("sig") || !entry["sig"].is_string()) continue;
      if (auto raw = FromHex(entry["sig"].get<std::string>())) {
        (void)VerifySignature(*parsed, *raw, document.canonical);
      }
    }
  }
}

void CheckRoot(std::string_view bytes, tuf::TimePoint now) {
  auto root = ParseRoot(bytes, "root.json");
  if (!root) return;
  (void)CheckSelfSigned(*root, "root.json");
  for (const auto& [role, keys] : root->roles)
    (void)CheckSignatures(root->document, root->keys, keys, role);
  (void)CheckNotExpired(root->document, now, "root.json");
  CheckKeys(root->document.signed_part.at("keys"), root->document);
}

void CheckMetaRole(std::string_view bytes, std::string_view type) {
  auto document = ParseSigned(bytes, type, "meta.json");
  if (!document) return;
  (void)ParseMetaFiles(document->signed_part.value("meta", json()), "meta.json");
}

void CheckTargets(std::string_view bytes) {
  auto document = ParseSigned(bytes, "targets", "targets.json");
  if (!document) return;
  json delegation_keys;
  const json& part = document->signed_part;
  if (auto delegations = part.find("delegations");
      delegations != part.end() && delegations->is_object()) {
    if (auto keys = delegations->find("keys"); keys != delegations->end()) delegation_keys = *keys;
  }
  const Signed copy = *document;
  auto targets = ParseTargets(std::move(*document), "targets.json");
  if (!targets) return;
  CheckKeys(delegation_keys, copy);
  const tuf::TargetFiles all = targets->All();
  for (const auto& [path, file] : all) {
    (void)targets->Find(path);
    (void)tuf::Matches(file, path);
    Hasher hasher(file.hashes);
    hasher.Update(path);
    (void)hasher.Check(file.hashes, path);
  }
  for (const auto& delegation : targets->delegations) {
    for (const char* probe : kProbePaths) (void)delegation.Covers(probe);
    if (!all.empty()) (void)delegation.Covers(all.begin()->first);
  }
}

// What the old reading through the tree accepted as an entry.
bool TreeAcceptsEntry(const json& entry) {
  if (!entry.is_object() || !entry.contains("length") || !entry.contains("hashes")) return false;
  const json& length = entry["length"];
  if (!length.is_number_integer()) return false;
  if (length.is_number_unsigned() ? length.get<uint64_t>() > INT64_MAX : length.get<int64_t>() < 0)
    return false;
  const json& hashes = entry["hashes"];
  if (!hashes.is_object() || hashes.empty()) return false;
  for (const auto& digest : hashes) {
    if (!digest.is_string()) return false;
    for (char c : digest.get_ref<const std::string&>()) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

// Targets metadata read in one pass (canonical form written while parsing,
// entries indexed in it) must agree with the tree: the same canonical form,
// the same entries, the same refusals.
void CheckOnePassRead(std::string_view bytes) {
  auto document = ParseSigned(bytes, "targets", "targets.json");
  if (!document) return;
  json whole = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (whole.is_discarded() || !whole.is_object() || !whole.contains("signed")) std::abort();
  const json& part = whole["signed"];
  auto canonical = CanonicalJSON(part);
  if (!canonical || *canonical != document->canonical) std::abort();
  auto targets = ParseTargets(std::move(*document), "targets.json");
  const json* entries = part.contains("targets") ? &part["targets"] : nullptr;
  bool accepted = entries != nullptr && entries->is_object();
  if (accepted) {
    for (const auto& entry : *entries) accepted = accepted && TreeAcceptsEntry(entry);
  }
  // Delegations are checked after the entries and may refuse on their own.
  bool entries_refused = false;
  if (!targets) {
    const std::string message = targets.error().Message();
    for (const char* refusal :
         {"no targets object", "invalid target ", "invalid hash of target "}) {
      entries_refused = entries_refused || message.find(refusal) != std::string::npos;
    }
  }
  if (accepted == entries_refused) std::abort();
  if (!targets) return;
  if (targets->All().size() != entries->size()) std::abort();
  for (const auto& [path, entry] : entries->items()) {
    auto found = targets->Find(path);
    if (!found || found->length != entry["length"].get<uint64_t>() ||
        json(found->hashes) != entry["hashes"] || found->custom != entry.value("custom", json())) {
      std::abort();
    }
  }
}

// Every document the one-pass reader reads (with and without collecting
// target entries) has the canonical form of "signed" that the tree gives.
void CheckOnePassCanonicalForm(std::string_view bytes) {
  constexpr size_t kMaxDepth = 100;
  for (bool collect_entries : {false, true}) {
    ReadDocument read;
    if (ReadSignedDocument(bytes, collect_entries, kMaxDepth, read, bytes.size()) !=
        ReadOutcome::kRead) {
      continue;
    }
    if (read.canonical_error || !read.whole.is_object()) continue;
    auto signed_part = read.whole.find("signed");
    if (signed_part == read.whole.end() || !signed_part->is_object()) continue;
    const json whole = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (whole.is_discarded() || !whole.is_object()) std::abort();
    auto canonical = CanonicalJSON(whole.at("signed"));
    if (!canonical || *canonical != read.canonical) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckCanonicalForm(bytes);
  CheckRoot(bytes, std::chrono::system_clock::from_time_t(0));
  CheckMetaRole(bytes, "timestamp");
  CheckMetaRole(bytes, "snapshot");
  CheckTargets(bytes);
  CheckOnePassRead(bytes);
  CheckOnePassCanonicalForm(bytes);
  return 0;
}
