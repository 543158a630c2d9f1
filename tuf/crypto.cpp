// Digests and hex text on OpenSSL.
#include <fmt/format.h>

#include "tuf/internal.h"

namespace tuf::internal {
namespace {

// Names match exactly and in lower case, so "SHA256" is unknown. Null is the one sign of an
// unsupported algorithm, and KnownHash and the Hasher constructor both test for it.
const EVP_MD* DigestOf(std::string_view algorithm) {
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

bool KnownHash(std::string_view algorithm) { return DigestOf(algorithm) != nullptr; }

std::string ToHex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high half comes first: 0xaf gives 10, then 15, and is written as "af".
    hex[2 * i] = kDigits[data[i] >> 4];
    hex[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return hex;
}

// Accepts both letter cases, so "4F" and "4f" both give the byte 79. Empty input gives an empty
// string, not nullopt.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw(hex.size() / 2, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    int high = value(hex[2 * i]);
    int low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    raw[i] = static_cast<char>(high << 4 | low);
  }
  return raw;
}

std::string HexDigest(std::string_view algorithm, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, DigestOf(algorithm), nullptr) != 1) {
    return "";
  }
  return ToHex(digest, size);
}

// Reads only the map's keys; the expected digests are given to Check. Unsupported names are
// skipped, which can leave contexts_ empty.
Hasher::Hasher(const std::map<std::string, std::string>& algorithms) {
  for (const auto& [algorithm, unused] : algorithms) {
    const EVP_MD* md = DigestOf(algorithm);
    if (md == nullptr) continue;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1) {
      contexts_.emplace_back(algorithm, ctx);
    } else {
      EVP_MD_CTX_free(ctx);
    }
  }
}

Hasher::~Hasher() {
  for (auto& [unused, ctx] : contexts_) EVP_MD_CTX_free(ctx);
}

void Hasher::Update(std::string_view data) {
  for (auto& [unused, ctx] : contexts_) EVP_DigestUpdate(ctx, data.data(), data.size());
}

// Finalises the contexts, so call it once, after the last Update. `expected` must hold each
// algorithm kept by the constructor, or at() throws; further entries are ignored, which lets
// DownloadPipeline pass its whole map to a hasher of one algorithm.
Status Hasher::Check(const std::map<std::string, std::string>& expected, std::string_view what) {
  if (contexts_.empty()) {
    return Fail(VerificationError(fmt::format("{}: no supported hash algorithm", what)));
  }
  for (auto& [algorithm, ctx] : contexts_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    std::string want = expected.at(algorithm);
    // ToHex writes lower case, so the listed digest is lowered, in a copy, before the comparison.
    std::ranges::transform(want, want.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ToHex(digest, size) != want) {
      return Fail(VerificationError(fmt::format("{}: {} hash mismatch", what, algorithm)));
    }
  }
  return {};
}

}  // namespace tuf::internal
