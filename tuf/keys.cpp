// Public keys, role keys and signature checks.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "tuf/internal.h"

namespace tuf::internal {
namespace {

using nlohmann::json;

// RSA keys below this size are refused, as TUF 1.0 requires.
constexpr int kMinRsaBits = 2048;
// A raw Ed25519 public key is 32 bytes, so its hexadecimal text in the metadata has 64 digits.
constexpr size_t kEd25519KeySize = 32;

// Returns null on any failure. The BIO reads from the caller's string without copying it, which
// holds because it is freed before this returns.
std::shared_ptr<EVP_PKEY> PemPublicKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  // The shared pointer needs EVP_PKEY_free as its deleter, since OpenSSL allocates and counts the
  // key.
  return key == nullptr ? nullptr : std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

// Serves both the top-level roles in ParseRoot and the delegated ones in ParseTargets. A threshold
// below 1 is refused because CheckSignatures would otherwise accept a document with no valid
// signature: 0 counted is not less than 0.
Result<RoleKeys> ParseRoleKeys(const json& role, std::string_view name) {
  const json* ids = Field(role, "keyids");
  auto threshold = IntegerField(role, "threshold");
  if (ids == nullptr || !ids->is_array() || !threshold || *threshold < 1) {
    return Fail(VerificationError(fmt::format("{}: invalid role keys or threshold", name)));
  }
  RoleKeys keys;
  keys.threshold = *threshold;
  for (const auto& id : *ids) {
    if (!id.is_string()) {
      return Fail(VerificationError(fmt::format("{}: invalid key id", name)));
    }
    keys.key_ids.insert(id.get<std::string>());
  }
  return keys;
}

Result<KeyRing> ParseKeyRing(const json& keys, std::string_view name) {
  if (!keys.is_object()) return Fail(VerificationError(fmt::format("{}: invalid keys", name)));
  KeyRing ring;
  for (const auto& [id, key] : keys.items()) {
    // A key that ParseKey refuses is left out instead of failing the document, so one unsupported
    // key does not make the others unusable. A role that needed it falls short later, in
    // CheckSignatures.
    if (auto parsed = ParseKey(id, key)) ring.emplace(id, std::move(*parsed));
  }
  return ring;
}

std::optional<PublicKey> ParseKey(const std::string& key_id, const json& key) {
  const std::string* type = StringField(key, "keytype");
  const std::string* scheme = StringField(key, "scheme");
  const json* value = Field(key, "keyval");
  const std::string* material = value != nullptr ? StringField(*value, "public") : nullptr;
  if (type == nullptr || scheme == nullptr || material == nullptr) return std::nullopt;
  auto canonical = CanonicalJSON(key);
  // The id must be the SHA-256 of the whole key object in canonical form, so a change to any
  // field, even one not read here, gives a different id.
  if (!canonical || HexDigest("sha256", *canonical) != key_id) return std::nullopt;

  PublicKey parsed{key_id, nullptr, *scheme, {}};
  // Each branch ties the key type to one scheme, which lets VerifySignature choose its algorithm
  // from the scheme alone.
  if (*type == "ed25519" && *scheme == "ed25519") {
    auto raw = FromHex(*material);
    if (!raw || raw->size() != kEd25519KeySize) return std::nullopt;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
        raw->size());
    if (pkey == nullptr) return std::nullopt;
    parsed.key.reset(pkey, EVP_PKEY_free);
  } else if ((*type == "ecdsa" || *type == "ecdsa-sha2-nistp256") &&
             *scheme == "ecdsa-sha2-nistp256") {
    parsed.key = PemPublicKey(*material);
    // The base id says only that this is some elliptic curve key. The group name pins it to P-256,
    // so a P-384 key under this scheme is refused.
    char group[64] = {};
    if (!parsed.key || EVP_PKEY_get_base_id(parsed.key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(parsed.key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                       sizeof group, nullptr) != 1 ||
        std::strcmp(group, "prime256v1") != 0) {
      return std::nullopt;
    }
  } else if (*type == "rsa" && *scheme == "rsassa-pss-sha256") {
    parsed.key = PemPublicKey(*material);
    if (!parsed.key || EVP_PKEY_get_base_id(parsed.key.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(parsed.key.get()) < kMinRsaBits) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The key's public part in one encoding, whatever the key object said: an
  // EC point is written uncompressed even when it was given compressed, so
  // that one key listed in both forms is still one key.
  if (EVP_PKEY_get_base_id(parsed.key.get()) == EVP_PKEY_EC &&
      EVP_PKEY_set_utf8_string_param(parsed.key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return std::nullopt;
  }
  // Starting from null makes i2d_PUBKEY allocate the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int der_size = i2d_PUBKEY(parsed.key.get(), &der);
  if (der_size <= 0) return std::nullopt;
  parsed.material.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_size));
  OPENSSL_free(der);
  return parsed;
}

// False means either a wrong signature or a failure inside OpenSSL; callers cannot tell them apart
// and count neither.
bool VerifySignature(const PublicKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Set by EVP_DigestVerifyInit and owned by the digest context, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, and OpenSSL refuses an explicit digest for it.
  const EVP_MD* digest = key.scheme == "ed25519" ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, digest, nullptr, key.key.get()) != 1) return false;
  // OpenSSL defaults to PKCS#1 v1.5 padding for RSA, so PSS has to be chosen after the init call
  // and before verifying. The automatic salt length is recovered from the signature.
  if (key.scheme == "rsassa-pss-sha256" &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)) {
    return false;
  }
  // The result is 1 for a match, 0 for a mismatch and can be negative on error, so it must be
  // compared with 1 and not taken as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Status CheckSignatures(const Signed& document, const KeyRing& keys, const RoleKeys& role,
                       std::string_view name) {
  // Counted by the public key itself: one key listed under two ids (two
  // key objects that differ only in fields outside the key) counts once.
  std::set<std::string_view> counted;
  for (const auto& entry : document.signatures) {
    const std::string* key_id = StringField(entry, "keyid");
    const std::string* sig = StringField(entry, "sig");
    if (key_id == nullptr || sig == nullptr || !role.key_ids.contains(*key_id)) continue;
    auto key = keys.find(*key_id);
    // Skipping a key already counted also saves a second verification.
    if (key == keys.end() || counted.contains(key->second.material)) continue;
    auto raw = FromHex(*sig);
    if (!raw) continue;
    if (VerifySignature(key->second, *raw, document.canonical)) {
      // The views point into the key ring's own strings, which stay in place while this function
      // runs.
      counted.insert(key->second.material);
    }
  }
  // With a threshold of 2, valid signatures under two ids of the same key leave one entry here,
  // and 1 < 2 fails.
  if (static_cast<int64_t>(counted.size()) < role.threshold) {
    return Fail(VerificationError(fmt::format("{}: signature threshold not met: {} of {} valid",
                                              name, counted.size(), role.threshold)));
  }
  return {};
}

}  // namespace tuf::internal
