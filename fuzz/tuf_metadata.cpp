// Signed TUF metadata as a repository serves it: the envelope, each role's
// fields, keys, role keys, meta file descriptions, targets and delegations,
// and the canonical JSON form that signatures are checked over.
//
// Canonical JSON must be stable: reading the form back and encoding it again
// gives the same bytes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckCanonicalForm(bytes);
  CheckRoot(bytes, std::chrono::system_clock::from_time_t(0));
  CheckMetaRole(bytes, "timestamp");
  CheckMetaRole(bytes, "snapshot");
  CheckTargets(bytes);
  return 0;
}
