#include "extension/sshkeys/ssh_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "tests/support/ssh_keygen.h"
#include "tests/support/temp_dir.h"

namespace zarvo::sshkeys {
namespace {

using zarvo::testing::KeygenFingerprint;
using zarvo::testing::MakeKey;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct KeyCase {
  const char* type;
  int bits;
  const char* format;  // "" = OpenSSH's own form
  const char* wire_type;
};

// Every key type in every private-key form ssh-keygen writes for it.
const KeyCase kKeyCases[] = {
    {"ed25519", 0, "", "ssh-ed25519"},
    {"rsa", 2048, "", "ssh-rsa"},
    {"rsa", 2048, "PEM", "ssh-rsa"},  // PKCS #1
    {"rsa", 2048, "PKCS8", "ssh-rsa"},
    {"ecdsa", 256, "", "ecdsa-sha2-nistp256"},
    {"ecdsa", 384, "PEM", "ecdsa-sha2-nistp384"},  // SEC 1
    {"ecdsa", 521, "PKCS8", "ecdsa-sha2-nistp521"},
    {"dsa", 0, "", "ssh-dss"},
    {"dsa", 0, "PEM", "ssh-dss"},
    {"dsa", 0, "PKCS8", "ssh-dss"},
};

class SshKeysTest : public ::testing::Test {
 protected:
  zarvo::testing::TempDir dir_;
};

TEST_F(SshKeysTest, KeysOfEveryTypeAndFormMatchSshKeygen) {
  int index = 0;
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.format);
    const std::string file = dir_.Join("key" + std::to_string(index++));
    ASSERT_TRUE(MakeKey(file, c.type, c.bits, c.format, "", "user@host"));
    const std::string expected = KeygenFingerprint(file);
    ASSERT_TRUE(expected.starts_with("SHA256:")) << expected;

    auto from_private = ParsePrivateKey(ReadAll(file));
    ASSERT_TRUE(from_private) << from_private.error().Message();
    EXPECT_EQ(from_private->type, c.wire_type);
    EXPECT_EQ(Fingerprint(*from_private), expected);

    auto from_public = ParseAuthorizedKeys(ReadAll(file + ".pub"));
    ASSERT_TRUE(from_public) << from_public.error().Message();
    EXPECT_EQ(from_public->key.type, c.wire_type);
    EXPECT_EQ(Fingerprint(from_public->key), expected);
    EXPECT_EQ(from_public->comment, "user@host");
  }
}

TEST_F(SshKeysTest, EncryptedPrivateKeysFailAsPassphraseProtected) {
  const KeyCase cases[] = {
      {"ed25519", 0, "", ""},     {"rsa", 1024, "PEM", ""}, {"ecdsa", 256, "PEM", ""},
      {"rsa", 1024, "PKCS8", ""}, {"dsa", 0, "PEM", ""},
  };
  int index = 0;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.format);
    const std::string file = dir_.Join("enc" + std::to_string(index++));
    ASSERT_TRUE(MakeKey(file, c.type, c.bits, c.format, "secret phrase", "x"));
    auto parsed = ParsePrivateKey(ReadAll(file));
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().Is(ErrPassphraseProtected)) << parsed.error().Message();
    EXPECT_EQ(parsed.error().Message(), "ssh: this private key is passphrase protected");
  }
}

TEST_F(SshKeysTest, AuthorizedKeysTextFindsTheFirstKeyLine) {
  const std::string file = dir_.Join("k");
  ASSERT_TRUE(MakeKey(file, "ed25519", 0, "", "", "ignored"));
  std::istringstream pub(ReadAll(file + ".pub"));
  std::string type, base64;
  pub >> type >> base64;
  const std::string key = type + " " + base64;
  const std::string fingerprint = KeygenFingerprint(file + ".pub");

  struct Case {
    std::string name;
    std::string text;
    std::string comment;  // expected comment; "-" = no key found
  };
  const Case cases[] = {
      {"plain", key + "\n", ""},
      {"comment with blanks", key + "  alice@laptop  work key \r\n", "alice@laptop  work key"},
      {"after comments, blanks and junk",
       "# keys of alice\n\n   \nnot a key line\nssh-ed25519 !!!notbase64 x\n" + key + " second\n",
       "second"},
      {"options", "no-pty,from=\"10.0.0.1\" " + key + " opt\n", "opt"},
      {"quoted options with blanks",
       "command=\"echo \\\"hello world\\\"\",no-pty " + key + " quoted\n", "quoted"},
      {"leading blanks and tabs", " \t" + key + "\tc\n", "c"},
      {"type word naming another type", "ssh-rsa " + base64 + " wrong\n", "-"},
      {"only comments", "# nothing here\n\n", "-"},
      {"empty", "", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseAuthorizedKeys(c.text);
    if (c.comment == "-") {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().Is(ErrNoKeyFound));
      EXPECT_EQ(parsed.error().Message(), "ssh: no key found");
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(Fingerprint(parsed->key), fingerprint);
    EXPECT_EQ(parsed->comment, c.comment);
  }
}

// A blob's base64 and back, for blobs edited by the tests.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string WireString(const std::string& field) {
  const auto n = static_cast<uint32_t>(field.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         field;
}

TEST_F(SshKeysTest, BlobsThatAreNotWholeKeysAreSkipped) {
  const std::string file = dir_.Join("k");
  ASSERT_TRUE(MakeKey(file, "ecdsa", 256, "", "", "c"));
  std::istringstream pub(ReadAll(file + ".pub"));
  std::string type, base64;
  pub >> type >> base64;
  auto good = ParseAuthorizedKeys(type + " " + base64 + "\n");
  ASSERT_TRUE(good) << good.error().Message();
  const std::string blob = good->key.blob;
  ASSERT_EQ(Base64(blob), base64);

  const std::string ed25519_type = WireString("ssh-ed25519");
  struct Case {
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"cut short", type + " " + Base64(blob.substr(0, blob.size() - 1))},
      {"a byte after the key", type + " " + Base64(blob + "x")},
      {"curve of another type",
       "ecdsa-sha2-nistp384 " + Base64(WireString("ecdsa-sha2-nistp384") + WireString("nistp256") +
                                       blob.substr(blob.size() - 69))},
      {"ed25519 key of 31 bytes",
       "ssh-ed25519 " + Base64(ed25519_type + WireString(std::string(31, 'k')))},
      {"length past the end", "ssh-ed25519 " + Base64(ed25519_type + "\x7f\xff\xff\xff")},
      {"unknown type", "ssh-foo " + Base64(WireString("ssh-foo") + WireString("x"))},
      {"not base64", type + " " + base64.substr(0, base64.size() - 2) + "*="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseAuthorizedKeys(c.line + " x\n");
    ASSERT_FALSE(parsed) << Fingerprint(parsed->key);
    EXPECT_TRUE(parsed.error().Is(ErrNoKeyFound));
  }
  auto ed25519 =
      ParseAuthorizedKeys("ssh-ed25519 " + Base64(ed25519_type + WireString(std::string(32, 'k'))));
  ASSERT_TRUE(ed25519) << ed25519.error().Message();
  EXPECT_EQ(ed25519->key.type, "ssh-ed25519");
}

TEST_F(SshKeysTest, CertificatesHaveTheFingerprintOfTheCertifiedKey) {
  const std::string ca = dir_.Join("ca");
  ASSERT_TRUE(MakeKey(ca, "ed25519", 0, "", "", "ca"));
  const std::pair<const char*, const char*> kinds[] = {
      {"ecdsa", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
      {"rsa", "ssh-rsa-cert-v01@openssh.com"},
      {"ed25519", "ssh-ed25519-cert-v01@openssh.com"},
  };
  for (const auto& [kind, cert_type] : kinds) {
    SCOPED_TRACE(kind);
    const std::string key = dir_.Join(std::string("user_") + kind);
    ASSERT_TRUE(MakeKey(key, kind, kind == std::string("rsa") ? 1024 : 0, "", "", "bob@host"));
    ASSERT_TRUE(
        zarvo::testing::RunKeygen({"-q", "-s", ca, "-I", "bob", "-n", "bob", key + ".pub"}).ok);
    const std::string cert = key + "-cert.pub";
    auto parsed = ParseAuthorizedKeys(ReadAll(cert));
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->key.type, cert_type);
    EXPECT_EQ(Fingerprint(parsed->key), KeygenFingerprint(cert));
    EXPECT_EQ(Fingerprint(parsed->key), KeygenFingerprint(key + ".pub"));
    EXPECT_EQ(parsed->comment, "bob@host");
  }
}

// RFC 8410's example key; ssh-keygen reports that fingerprint for its public
// half written as an authorized-keys line, but reads no PKCS #8 Ed25519 key.
TEST_F(SshKeysTest, Pkcs8Ed25519PrivateKeysGiveTheirPublicHalf) {
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
      "-----END PRIVATE KEY-----\n";
  auto parsed = ParsePrivateKey(pem);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->type, "ssh-ed25519");
  EXPECT_EQ(Fingerprint(*parsed), "SHA256:ebCT4wkJOqO5AIlHG03cHvn3Cr3ZZEEh8m81duHhR3Q");
  auto line = ParseAuthorizedKeys(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBm/RAlphM3+hUG6wWfcO5bIUIaqMLa2ywxcOK1wMWbh\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->key.blob, parsed->blob);

  // Cut or encrypted, it fails as such.
  EXPECT_FALSE(ParsePrivateKey(pem.substr(0, 40) + "\n-----END PRIVATE KEY-----\n"));
  auto encrypted = ParsePrivateKey(
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
  ASSERT_FALSE(encrypted);
  EXPECT_TRUE(encrypted.error().Is(ErrPassphraseProtected));
}

TEST_F(SshKeysTest, PrivateKeyTextWithoutAKeyFails) {
  EXPECT_TRUE(ParsePrivateKey("just some text").error().Is(ErrNoKeyFound));
  auto garbled = ParsePrivateKey(
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().Is(ErrPassphraseProtected));
}

}  // namespace
}  // namespace zarvo::sshkeys
