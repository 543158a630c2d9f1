#include "extension/sshkeys/ssh_keys.h"
#include "foundation/text/strings.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

// Reads the fields of a wire-encoded key: strings and mpints are a 32-bit
// length and that many bytes, integers 8 or 4 bytes.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<std::string_view> String() {
    if (data_.size() < 4) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());
    const uint32_t length = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                            (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
    if (length > data_.size() - 4) return std::nullopt;
    std::string_view field = data_.substr(4, length);
    data_.remove_prefix(4 + length);
    return field;
  }
  bool Skip(size_t bytes) {
    if (data_.size() < bytes) return false;
    data_.remove_prefix(bytes);
    return true;
  }
  bool AtEnd() const { return data_.empty(); }
  std::string_view Rest() const { return data_; }

 private:
  std::string_view data_;
};

// The layout of each key type's blob after its type name: 's' a string,
// 'm' an mpint (read as a string), 'k' a 32-byte Ed25519 key, 'c' the
// curve name of the type, 'n' a certificate's nonce (the certified key's
// fields follow it), '8' and '4' integers.
struct KeyLayout {
  std::string_view type;
  std::string_view fields;
  std::string_view curve;       // for 'c'
  std::string_view plain_type;  // a certificate's key type; empty for a plain key
};

// A certificate's fields after the certified key: serial, type, key id,
// principals, validity, critical options, extensions, reserved, signature
// key, signature.
// A macro, so that the layouts below can join it to their literals.
#define ZARVO_CERT_TAIL "84ss88sssss"  // NOLINT(cppcoreguidelines-macro-usage)
constexpr KeyLayout kKeyLayouts[] = {
    {"ssh-ed25519", "k", "", ""},
    {"ssh-rsa", "mm", "", ""},
    {"ecdsa-sha2-nistp256", "cs", "nistp256", ""},
    {"ecdsa-sha2-nistp384", "cs", "nistp384", ""},
    {"ecdsa-sha2-nistp521", "cs", "nistp521", ""},
    {"ssh-dss", "mmmm", "", ""},
    {"sk-ssh-ed25519@openssh.com", "ks", "", ""},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "css", "nistp256", ""},
    {"ssh-ed25519-cert-v01@openssh.com", "nk" ZARVO_CERT_TAIL, "", "ssh-ed25519"},
    {"ssh-rsa-cert-v01@openssh.com", "nmm" ZARVO_CERT_TAIL, "", "ssh-rsa"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ncs" ZARVO_CERT_TAIL, "nistp256",
     "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ncs" ZARVO_CERT_TAIL, "nistp384",
     "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ncs" ZARVO_CERT_TAIL, "nistp521",
     "ecdsa-sha2-nistp521"},
    {"ssh-dss-cert-v01@openssh.com", "nmmmm" ZARVO_CERT_TAIL, "", "ssh-dss"},
    {"sk-ssh-ed25519-cert-v01@openssh.com", "nks" ZARVO_CERT_TAIL, "",
     "sk-ssh-ed25519@openssh.com"},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "ncss" ZARVO_CERT_TAIL, "nistp256",
     "sk-ecdsa-sha2-nistp256@openssh.com"},
};
#undef ZARVO_CERT_TAIL

const KeyLayout* FindLayout(std::string_view type) {
  for (const KeyLayout& layout : kKeyLayouts) {
    if (layout.type == type) return &layout;
  }
  return nullptr;
}

void AppendString(std::string& out, std::string_view field) {
  const auto length = static_cast<uint32_t>(field.size());
  const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(prefix, 4);
  out.append(field);
}

// The key that a wire-encoded blob of `layout` holds, when the blob is
// well formed: every field present and nothing after the last. A
// certificate gives the key it certifies (its fingerprint is that key's,
// as OpenSSH shows it) under the certificate's type name.
std::optional<PublicKey> KeyFromBlob(const KeyLayout& layout, std::string blob) {
  WireReader reader(blob);
  auto type = reader.String();
  if (!type || *type != layout.type) return std::nullopt;
  std::string_view key_fields_start;
  std::string_view key_fields_end;
  for (char field : layout.fields) {
    switch (field) {
      case 'n':
        if (!reader.String()) return std::nullopt;
        key_fields_start = reader.Rest();
        break;
      case 'k': {
        auto key = reader.String();
        if (!key || key->size() != 32) return std::nullopt;
        break;
      }
      case 'c': {
        auto curve = reader.String();
        if (!curve || *curve != layout.curve) return std::nullopt;
        break;
      }
      case 's':
      case 'm':
        if (!reader.String()) return std::nullopt;
        break;
      case '8':
      case '4':
        if (key_fields_end.empty()) key_fields_end = reader.Rest();
        if (!reader.Skip(field == '8' ? 8 : 4)) return std::nullopt;
        break;
      default:  // the layouts are ours and use only the letters above
        break;
    }
  }
  if (!reader.AtEnd()) return std::nullopt;
  PublicKey key;
  key.type = std::string(layout.type);
  if (layout.plain_type.empty()) {
    key.blob = std::move(blob);
    return key;
  }
  const std::string_view fields =
      key_fields_start.substr(0, key_fields_start.size() - key_fields_end.size());
  AppendString(key.blob, layout.plain_type);
  key.blob.append(fields);
  return key;
}

// "type base64 [comment]". The key is taken from its decoded blob alone:
// no key object is built for a fingerprint.
std::optional<AuthorizedKey> ParseKeyFields(std::string_view text) {
  const std::string_view type = NextWord(text);
  const KeyLayout* layout = FindLayout(type);
  if (layout == nullptr) return std::nullopt;
  const std::string_view encoded = NextWord(text);
  if (encoded.empty()) return std::nullopt;
  auto blob = DecodeBase64(encoded);
  if (!blob) return std::nullopt;
  // The type word must name the key that follows it.
  auto key = KeyFromBlob(*layout, std::move(*blob));
  if (!key) return std::nullopt;
  return AuthorizedKey{std::move(*key), std::string(zarvo::text::Trim(text))};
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

constexpr std::string_view kPkcs8Begin = "-----BEGIN PRIVATE KEY-----";

// An unencrypted PKCS #8 Ed25519 key, which libssh reads into a key it
// cannot export: its public half from OpenSSL.
std::optional<PublicKey> Pkcs8Ed25519PublicKey(std::string_view text) {
  if (text.find(kPkcs8Begin) == std::string_view::npos) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return std::nullopt;
  // No passphrase is ever given: an encrypted key was refused before.
  auto refuse = [](char*, int, int, void*) { return -1; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse, nullptr), EVP_PKEY_free);
  // What OpenSSL could not read leaves its reasons queued on this thread,
  // where a later TLS call would find them.
  if (!key) ERR_clear_error();
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != sizeof raw) {
    return std::nullopt;
  }
  PublicKey result;
  result.type = "ssh-ed25519";
  AppendString(result.blob, result.type);
  AppendString(result.blob, std::string_view(reinterpret_cast<const char*>(raw), length));
  return result;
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
    std::string_view line = zarvo::text::Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto key = ParseLine(line)) return std::move(*key);
  }
  return Fail(ErrNoKeyFound);
}

Result<PublicKey> ParsePrivateKey(std::string_view text) {
  if (text.find("-----BEGIN") == std::string_view::npos) return Fail(ErrNoKeyFound);
  if (LooksEncrypted(text)) return Fail(ErrPassphraseProtected);
  if (auto ed25519 = Pkcs8Ed25519PublicKey(text)) return std::move(*ed25519);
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
