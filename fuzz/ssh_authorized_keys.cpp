// Authorized-keys text as users keep it in their .pub and authorized_keys
// files: options, quoted option values, key types, base64 key material and
// comments, one key per line among blank and "#" lines.
//
// A key that is found names its own type, has a wire encoding that starts
// with that type, and has a fingerprint of the one fixed form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extension/sshkeys/ssh_keys.h"

namespace {

// "SHA256:" and 43 characters of unpadded base64.
constexpr size_t kFingerprintLength = 7 + 43;

void CheckKey(const zarvo::sshkeys::PublicKey& key) {
  if (key.type.empty() || key.blob.size() < 4 + key.type.size() ||
      key.blob.compare(4, key.type.size(), key.type) != 0) {
    std::abort();
  }
  std::string fingerprint = zarvo::sshkeys::Fingerprint(key);
  if (fingerprint.size() != kFingerprintLength || !fingerprint.starts_with("SHA256:")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = zarvo::sshkeys::ParseAuthorizedKeys(text);
  if (!found) return 0;
  CheckKey(found->key);
  if (found->comment.find('\n') != std::string::npos) std::abort();
  return 0;
}
