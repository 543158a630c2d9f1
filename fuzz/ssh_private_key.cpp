// Private key files as users keep them: the PEM forms (PKCS #1, SEC 1, DSA,
// PKCS #8, encrypted or not) and the OpenSSH form, read for their public
// half. An encrypted key is recognised and never prompted for.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extension/sshkeys/ssh_keys.h"

// libssh 0.10 (Debian 12) loses a few bytes on some malformed OpenSSH keys
// inside ssh_pki_import_privkey_base64; that leak is libssh's own and would
// stop every run. The fast unwinder that fuzzing uses cannot see past
// libssh's frames, so leaks of memory that libssh allocated are set aside as
// a whole (a key this code failed to free among them: the unit tests, with
// full stacks, catch that). Leaks elsewhere are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = zarvo::sshkeys::ParsePrivateKey(text);
  if (!key) return 0;
  if (key->type.empty() || key->blob.size() < 4 + key->type.size() ||
      key->blob.compare(4, key->type.size(), key->type) != 0) {
    std::abort();
  }
  (void)zarvo::sshkeys::Fingerprint(*key);
  return 0;
}
