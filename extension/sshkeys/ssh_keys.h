// SSH public keys as OpenSSH shows them: the algorithm name in SSH wire
// form and the "SHA256:" fingerprint of the key's wire encoding. Keys come
// from authorized-keys text (.pub files) or from unencrypted private keys
// in the PEM forms (PKCS #1, SEC 1, DSA, PKCS #8) and the OpenSSH form.
//
// A public key line is read here, down to the fields of its decoded blob
// (the fingerprint needs the blob alone, so no key object is built);
// private keys are read by libssh, and PKCS #8 Ed25519 keys, which libssh
// does not read, by OpenSSL. A certificate's fingerprint is that of the key
// it certifies, as OpenSSH shows it.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::sshkeys {

// "ssh: no key found": no line or block holds a key.
extern const Error ErrNoKeyFound;
// "ssh: this private key is passphrase protected". Never prompted for.
extern const Error ErrPassphraseProtected;

struct PublicKey {
  std::string type;  // e.g. ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256
  std::string blob;  // the key in SSH wire encoding
};

// "SHA256:" and the unpadded standard base64 of the blob's SHA-256 digest.
std::string Fingerprint(const PublicKey& key);

struct AuthorizedKey {
  PublicKey key;
  std::string comment;
};

// The first line that holds a key: [options] type base64 [comment]. Blank
// lines, "#" lines and lines that do not parse are skipped.
Result<AuthorizedKey> ParseAuthorizedKeys(std::string_view text);

// The public half of an unencrypted private key.
Result<PublicKey> ParsePrivateKey(std::string_view text);

}  // namespace zarvo::sshkeys
