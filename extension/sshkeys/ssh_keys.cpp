#include "extension/sshkeys/ssh_keys.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>

namespace zarvo::sshkeys {

const Error ErrNoKeyFound = Error::Sentinel("ssh: no key found");
const Error ErrPassphraseProtected =
    Error::Sentinel("ssh: this private key is passphrase protected");

namespace {

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

struct CharFree {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

std::optional<std::string> DecodeBase64(std::string_view text);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The next blank-separated word of `text`, removed from it.
std::string_view NextWord(std::string_view& text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  std::string_view word = text.substr(start, end - start);
  text.remove_prefix(end);
  return word;
}

// Skips an options field: up to the first blank outside double quotes.
std::optional<std::string_view> SkipOptions(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && quoted && i + 1 < text.size() && text[i + 1] == '"') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (IsBlank(c) && !quoted) {
      return text.substr(i);
    }
  }
  return std::nullopt;
}

// The key type written at the start of a wire-encoded key.
std::optional<std::string> BlobType(const std::string& blob) {
  if (blob.size() < 4) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  uint32_t length = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                    (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  if (length == 0 || length > blob.size() - 4) return std::nullopt;
  return blob.substr(4, length);
}

std::optional<PublicKey> FromKey(const ssh_key key) {
  char* raw = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  CharPtr owned(raw);
  auto blob = DecodeBase64(raw);
  if (!blob) return std::nullopt;
  PublicKey result;
  result.blob = std::move(*blob);
  auto type = BlobType(result.blob);
  if (!type) return std::nullopt;
  result.type = std::move(*type);
  return result;
}

// "type base64 [comment]".
std::optional<AuthorizedKey> ParseKeyFields(std::string_view text) {
  const std::string type(NextWord(text));
  if (type.empty() || ssh_key_type_from_name(type.c_str()) == SSH_KEYTYPE_UNKNOWN) {
    return std::nullopt;
  }
  const std::string encoded(NextWord(text));
  if (encoded.empty()) return std::nullopt;
  ssh_key imported = nullptr;
  if (ssh_pki_import_pubkey_base64(encoded.c_str(), ssh_key_type_from_name(type.c_str()),
                                   &imported) != SSH_OK) {
    return std::nullopt;
  }
  KeyPtr key(imported);
  auto parsed = FromKey(key.get());
  // The type word must name the key that follows it.
  if (!parsed || parsed->type != type) return std::nullopt;
  return AuthorizedKey{std::move(*parsed), std::string(Trim(text))};
}

std::optional<AuthorizedKey> ParseLine(std::string_view line) {
  if (auto key = ParseKeyFields(line)) return key;
  auto rest = SkipOptions(line);
  if (!rest) return std::nullopt;
  return ParseKeyFields(*rest);
}

// Refuses every passphrase request, so that neither libssh nor OpenSSL ever
// asks on a terminal; records that one was made.
int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// Decodes standard base64 (blanks and line ends skipped); nullopt if malformed.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t padding = 0;
  if (!clean.empty() && clean.back() == '=') ++padding;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

// Whether the text says that its key is encrypted: a PEM block with a
// "Proc-Type: 4,ENCRYPTED" header, an encrypted PKCS #8 block, or an
// OpenSSH key whose cipher is not "none".
bool LooksEncrypted(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  auto begin = text.find(kOpenSshBegin);
  if (begin == std::string_view::npos) return false;
  auto body_start = begin + kOpenSshBegin.size();
  auto end = text.find(kOpenSshEnd, body_start);
  if (end == std::string_view::npos) return false;
  auto body = DecodeBase64(text.substr(body_start, end - body_start));
  if (!body || !body->starts_with(kOpenSshMagic)) return false;
  auto cipher = BlobType(body->substr(kOpenSshMagic.size()));
  return cipher && *cipher != "none";
}

}  // namespace

std::string Fingerprint(const PublicKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest);
  char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), digest, sizeof digest);
  std::string text(encoded, static_cast<size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

Result<AuthorizedKey> ParseAuthorizedKeys(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto key = ParseLine(line)) return std::move(*key);
  }
  return Fail(ErrNoKeyFound);
}

Result<PublicKey> ParsePrivateKey(std::string_view text) {
  if (text.find("-----BEGIN") == std::string_view::npos) return Fail(ErrNoKeyFound);
  if (LooksEncrypted(text)) return Fail(ErrPassphraseProtected);
  const std::string terminated(text);
  bool asked = false;
  ssh_key imported = nullptr;
  int rc = ssh_pki_import_privkey_base64(terminated.c_str(), nullptr, RefusePassphrase, &asked,
                                         &imported);
  KeyPtr key(imported);
  if (asked) return Fail(ErrPassphraseProtected);
  if (rc != SSH_OK || !key) {
    return Fail(Error::New("ssh: unsupported or malformed private key"));
  }
  ssh_key public_half = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key.get(), &public_half) != SSH_OK) {
    return Fail(Error::New("ssh: cannot derive the public key"));
  }
  KeyPtr owned_public(public_half);
  auto parsed = FromKey(owned_public.get());
  if (!parsed) return Fail(Error::New("ssh: cannot encode the public key"));
  return std::move(*parsed);
}

}  // namespace zarvo::sshkeys
