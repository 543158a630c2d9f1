#include "extension/sshkeys/ssh_keys.h"

#include <gtest/gtest.h>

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

TEST_F(SshKeysTest, PrivateKeyTextWithoutAKeyFails) {
  EXPECT_TRUE(ParsePrivateKey("just some text").error().Is(ErrNoKeyFound));
  auto garbled = ParsePrivateKey(
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().Is(ErrPassphraseProtected));
}

}  // namespace
}  // namespace zarvo::sshkeys
