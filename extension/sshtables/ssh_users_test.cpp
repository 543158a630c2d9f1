/*
 * Checks the SSH key table from the SQL text it sends to the row it returns for each key. osqueryd
 * is replaced by a lambda handed to the testable factory, which returns a prepared answer, while
 * the key files are generated in a temporary directory and really read. One test covers failures
 * of the query itself, one the rows for a mix of good and bad keys, and one the search for the
 * ".pub" file alone.
 */
#include "extension/sshtables/ssh_users.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/ssh_keygen.h"
#include "tests/support/temp_dir.h"

namespace zarvo::sshtables {
namespace {

using extension::Row;
using zarvo::testing::KeygenFingerprint;
using zarvo::testing::MakeKey;

osquery::QueryResponse Answer(int code, std::string message, std::vector<Row> rows = {}) {
  return osquery::QueryResponse{osquery::ExtensionStatus{code, std::move(message), 0},
                                std::move(rows)};
}

// Each way a query can fail keeps its own message: a transport failure gets a prefix, a non-zero
// status passes its text on unchanged, and an answer without a status has a fixed text. The SQL is
// compared in full, so a change to the query has to be made here as well.
TEST(SshUsersTest, QueriesOsquerydAndPassesItsFailuresOn) {
  std::string asked;
  struct Case {
    std::string name;
    Result<osquery::QueryResponse> answer;
    std::string error;
  };
  const Case cases[] = {
      {"transport", Fail(Error::New("timeout after 200ms")),
       "error communicating with osqueryd: timeout after 200ms"},
      {"status", Answer(1, "no such table: user_ssh_keys"), "no such table: user_ssh_keys"},
      {"no status", osquery::QueryResponse{}, "query returned nil status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto generate = ZarvoSSHUsersGenerateFactoryTestable([&](std::string_view sql) {
      // Copied into a string of the test's own, because the view is only sure to be valid during
      // the call.
      asked = sql;
      return c.answer;
    });
    auto rows = generate(Context::Background(), {});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().Message(), c.error);
    EXPECT_EQ(asked,
              "select uid, path, encrypted FROM user_ssh_keys WHERE user_ssh_keys.uid IN (SELECT "
              "uid from users);;");
  }
}

TEST(SshUsersTest, OneRowPerKeyWithItsFingerprintOrItsError) {
  zarvo::testing::TempDir dir;
  const std::string plain = dir.Join("id_ed25519");
  const std::string beside_trimmed = dir.Join("id_rsa");
  const std::string no_pub = dir.Join("id_ecdsa");
  const std::string encrypted_no_pub = dir.Join("id_enc");
  ASSERT_TRUE(MakeKey(plain, "ed25519", 0, "", "", "alice@laptop"));
  ASSERT_TRUE(MakeKey(beside_trimmed, "rsa", 1024, "PEM", "", "rsa comment"));
  ASSERT_TRUE(MakeKey(no_pub, "ecdsa", 256, "", "", "gone"));
  ASSERT_TRUE(MakeKey(encrypted_no_pub, "ed25519", 0, "", "pass", "x"));
  // Taken while the ".pub" file still exists. Row 2 must later reach the same fingerprint from the
  // private key alone.
  const std::string no_pub_fingerprint = KeygenFingerprint(no_pub);
  ASSERT_EQ(::unlink((no_pub + ".pub").c_str()), 0);
  ASSERT_EQ(::unlink((encrypted_no_pub + ".pub").c_str()), 0);
  const std::string big = dir.Write("big", "");
  // Extending an empty file with truncate gives it a size of 52,428,801 bytes, one over the limit,
  // without writing that much data.
  ASSERT_EQ(::truncate(dir.Write("big.pub", "").c_str(), kMaxKeyFileBytes + 1), 0);
  const std::string at_limit = dir.Write("limit", "");
  {
    // A key line followed by blanks up to exactly the limit still parses.
    std::string text = zarvo::testing::RunKeygen({"-yf", plain}).output;
    text.resize(kMaxKeyFileBytes, ' ');
    dir.Write("limit.pub", text);
  }
  // Its ".pub" file exists and can be read, so the failure has to come from parsing.
  const std::string junk = dir.Write("junk", "");
  dir.Write("junk.pub", "# only a comment\nnot a key\n");

  // The order matters, since the checks below pick rows by index. Rows 3 and 4 name the same
  // encrypted key and differ only in the flag: "1" ends the work before the private key is parsed,
  // while an empty flag lets parsing start and fail on the passphrase. Row 2 has no flag at all
  // and is still expected to give a key.
  const std::vector<Row> listed = {
      {{"uid", "1000"}, {"path", plain}, {"encrypted", "0"}},
      {{"uid", "1000"}, {"path", beside_trimmed + " \t"}, {"encrypted", "0"}},
      {{"uid", "1001"}, {"path", no_pub}},
      {{"uid", "1001"}, {"path", encrypted_no_pub}, {"encrypted", "1"}},
      {{"uid", "1001"}, {"path", encrypted_no_pub}, {"encrypted", ""}},
      {{"uid", "1002"}, {"path", big}, {"encrypted", "0"}},
      {{"uid", "1002"}, {"path", at_limit}, {"encrypted", "0"}},
      {{"uid", "1002"}, {"path", junk}, {"encrypted", "0"}},
      {{"uid", "1003"}, {"path", dir.Join("missing")}, {"encrypted", "0"}},
  };
  auto generate = ZarvoSSHUsersGenerateFactoryTestable(
      [&](std::string_view) -> Result<osquery::QueryResponse> { return Answer(0, "OK", listed); });
  auto rows = generate(Context::Background(), {});
  ASSERT_TRUE(rows) << rows.error().Message();
  // A key that fails still gets its row, so a bad key neither hides the others nor fails the whole
  // table.
  ASSERT_EQ(rows->size(), listed.size());

  auto expect_key = [&](size_t i, const std::string& type, const std::string& fingerprint,
                        const std::string& comment) {
    SCOPED_TRACE(i);
    // Starting from the listed row and comparing whole maps shows that the input columns come
    // through unchanged, the trailing blanks in the path of row 1 included, and that a good row
    // has no "error" column.
    Row want = listed[i];
    want["key_type"] = type;
    want["sha256_fingerprint"] = fingerprint;
    want["comment"] = comment;
    EXPECT_EQ((*rows)[i], want);
  };
  auto expect_error = [&](size_t i, const std::string& error_start) {
    SCOPED_TRACE(i);
    const Row& row = (*rows)[i];
    EXPECT_FALSE(row.contains("key_type") || row.contains("sha256_fingerprint") ||
                 row.contains("comment"));
    ASSERT_TRUE(row.contains("error"));
    // Only the start is compared, because the rest can carry details such as the path or the
    // system's own error text.
    EXPECT_TRUE(row.at("error").starts_with(error_start)) << row.at("error");
    EXPECT_EQ(row.at("uid"), listed[i].at("uid"));
  };
  expect_key(0, "ssh-ed25519", KeygenFingerprint(plain), "alice@laptop");
  expect_key(1, "ssh-rsa", KeygenFingerprint(beside_trimmed), "rsa comment");
  expect_key(2, "ecdsa-sha2-nistp256", no_pub_fingerprint, "");
  expect_error(3, "public key not found and private key is encrypted");
  expect_error(4, "parsing private key failed: ssh: this private key is passphrase protected");
  expect_error(5, "reading public key failed: file too big. Size: 52428801, Maximum: 52428800");
  expect_key(6, "ssh-ed25519", KeygenFingerprint(plain), "alice@laptop");
  expect_error(7, "parsing public key failed: ssh: no key found");
  expect_error(8, "reading private key failed: ");
}

TEST(SshUsersTest, FindPublicKeyPathTriesTheTrimmedPath) {
  zarvo::testing::TempDir dir;
  const std::string key = dir.Write("k", "");
  dir.Write("k.pub", "");
  const std::string lone = dir.Write("lone", "");
  struct Case {
    std::string path;
    PublicKeyLocation want;
  };
  const Case cases[] = {
      {key, {key + ".pub", key, true}},
      {" " + key + "\n", {key + ".pub", key, true}},
      {lone + " ", {"", lone, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = findPublicKeyPath(c.path);
    EXPECT_EQ(got.public_key_path, c.want.public_key_path);
    EXPECT_EQ(got.private_key_path, c.want.private_key_path);
    EXPECT_EQ(got.found, c.want.found);
  }
}

}  // namespace
}  // namespace zarvo::sshtables
