#include "extension/sshtables/ssh_users.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "extension/sshtables/user_files.h"
#include "tests/support/ssh_keygen.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace zarvo::sshtables {
namespace {

using extension::Row;
using zarvo::testing::KeygenFingerprint;
using zarvo::testing::MakeKey;

osquery::QueryResponse Answer(int code, std::string message, std::vector<Row> rows = {}) {
  return osquery::QueryResponse{osquery::ExtensionStatus{code, std::move(message), 0},
                                std::move(rows)};
}

// The rows' keys are the test's own files: their user is the one running it.
const std::string kOwnUid = std::to_string(::geteuid());

Result<std::vector<Row>> Generate(const std::vector<Row>& listed,
                                  const Context& context = Context::Background(),
                                  std::chrono::milliseconds limit = kQueryTimeLimit) {
  auto generate = ZarvoSSHUsersGenerateFactoryTestable(
      [&](std::string_view) -> Result<osquery::QueryResponse> { return Answer(0, "OK", listed); },
      limit);
  return generate(context, {});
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
  const std::string no_pub_fingerprint = KeygenFingerprint(no_pub);
  ASSERT_EQ(::unlink((no_pub + ".pub").c_str()), 0);
  ASSERT_EQ(::unlink((encrypted_no_pub + ".pub").c_str()), 0);
  const std::string big = dir.Write("big", "");
  ASSERT_EQ(::truncate(dir.Write("big.pub", "").c_str(), kMaxKeyFileBytes + 1), 0);
  const std::string at_limit = dir.Write("limit", "");
  {
    // A key line followed by blanks up to exactly the limit still parses.
    std::string text = zarvo::testing::RunKeygen({"-yf", plain}).output;
    text.resize(kMaxKeyFileBytes, ' ');
    dir.Write("limit.pub", text);
  }
  const std::string junk = dir.Write("junk", "");
  dir.Write("junk.pub", "# only a comment\nnot a key\n");

  // RFC 8410's example key (ssh-keygen writes no PKCS #8 Ed25519 key).
  const std::string pkcs8_ed25519 =
      dir.Write("id_pkcs8",
                "-----BEGIN PRIVATE KEY-----\n"
                "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
                "-----END PRIVATE KEY-----\n");
  const std::string& me = kOwnUid;

  const std::vector<Row> listed = {
      {{"uid", me}, {"path", plain}, {"encrypted", "0"}},
      {{"uid", me}, {"path", beside_trimmed + " \t"}, {"encrypted", "0"}},
      {{"uid", me}, {"path", no_pub}},
      {{"uid", me}, {"path", encrypted_no_pub}, {"encrypted", "1"}},
      {{"uid", me}, {"path", encrypted_no_pub}, {"encrypted", ""}},
      {{"uid", me}, {"path", big}, {"encrypted", "0"}},
      {{"uid", me}, {"path", at_limit}, {"encrypted", "0"}},
      {{"uid", me}, {"path", junk}, {"encrypted", "0"}},
      {{"uid", me}, {"path", dir.Join("missing")}, {"encrypted", "0"}},
      {{"uid", me}, {"path", pkcs8_ed25519}, {"encrypted", "0"}},
      {{"uid", "alice"}, {"path", plain}, {"encrypted", "0"}},
      {{"path", plain}, {"encrypted", "0"}},
  };
  auto rows = Generate(listed);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), listed.size());

  auto expect_key = [&](size_t i, const std::string& type, const std::string& fingerprint,
                        const std::string& comment) {
    SCOPED_TRACE(i);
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
  expect_key(9, "ssh-ed25519", "SHA256:ebCT4wkJOqO5AIlHG03cHvn3Cr3ZZEEh8m81duHhR3Q", "");
  expect_error(10, "the row has no valid uid");
  EXPECT_EQ((*rows)[11].at("error"), "the row has no valid uid");
}

// Each row's files are taken as its user's: opened without following a
// link or waiting on a FIFO, regular, owned by the user or root, and read
// with the user's permissions. (Needs root: the test takes another user's
// identity.)
TEST(SshUsersTest, KeysAreReadAsTheirUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t user = nobody->pw_uid;
  const gid_t group = nobody->pw_gid;
  zarvo::testing::Watchdog watchdog(std::chrono::seconds(60));

  zarvo::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root's own keys, out of the user's reach.
  const std::string root_keys = dir.Join("root");
  ASSERT_EQ(::mkdir(root_keys.c_str(), 0700), 0);
  const std::string root_key = root_keys + "/id_root";
  ASSERT_TRUE(MakeKey(root_key, "ed25519", 0, "", "", "root@host"));
  const std::string root_fingerprint = KeygenFingerprint(root_key);
  // A key file of root's group, readable by the group only.
  const std::string root_group_file = root_keys + "/group.pub";
  ASSERT_EQ(::link((root_key + ".pub").c_str(), root_group_file.c_str()), 0);
  ASSERT_EQ(::chmod(root_group_file.c_str(), 0640), 0);

  const std::string home = dir.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  auto own = [&](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), user, group), 0); };
  own(home);
  auto key = [&](const std::string& name) {
    const std::string path = home + "/" + name;
    EXPECT_TRUE(MakeKey(path, "ed25519", 0, "", "", name));
    own(path);
    own(path + ".pub");
    return path;
  };
  const std::string mine = key("id_mine");
  const std::string private_only = key("id_private_only");
  ASSERT_EQ(::unlink((private_only + ".pub").c_str()), 0);
  const std::string fifo = key("id_fifo");
  ASSERT_EQ(::unlink((fifo + ".pub").c_str()), 0);
  ASSERT_EQ(::mkfifo((fifo + ".pub").c_str(), 0644), 0);
  own(fifo + ".pub");
  const std::string linked = key("id_linked");
  ASSERT_EQ(::unlink((linked + ".pub").c_str()), 0);
  ASSERT_EQ(::symlink((root_key + ".pub").c_str(), (linked + ".pub").c_str()), 0);
  own(linked + ".pub");
  const std::string linked_private = home + "/id_linked_private";
  ASSERT_EQ(::symlink(root_key.c_str(), linked_private.c_str()), 0);
  own(linked_private);
  const std::string hard_linked = key("id_hard");
  ASSERT_EQ(::unlink((hard_linked + ".pub").c_str()), 0);
  ASSERT_EQ(::link(root_group_file.c_str(), (hard_linked + ".pub").c_str()), 0);
  const std::string others = key("id_others");
  ASSERT_EQ(::chown((others + ".pub").c_str(), user + 1, group), 0);
  const std::string root_owned = key("id_root_owned");
  ASSERT_EQ(::chown((root_owned + ".pub").c_str(), 0, 0), 0);

  const std::string uid = std::to_string(user);
  const std::vector<Row> listed = {
      {{"uid", uid}, {"path", mine}},           {{"uid", uid}, {"path", private_only}},
      {{"uid", uid}, {"path", fifo}},           {{"uid", uid}, {"path", linked}},
      {{"uid", uid}, {"path", linked_private}}, {{"uid", uid}, {"path", hard_linked}},
      {{"uid", uid}, {"path", others}},         {{"uid", uid}, {"path", root_owned}},
      {{"uid", "0"}, {"path", root_key}},       {{"uid", "3999999"}, {"path", mine}},
  };
  auto rows = Generate(listed);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), listed.size());
  auto fingerprint = [&](size_t i) {
    const Row& row = (*rows)[i];
    return row.contains("sha256_fingerprint") ? row.at("sha256_fingerprint") : "";
  };
  auto error = [&](size_t i) {
    const Row& row = (*rows)[i];
    return row.contains("error") ? row.at("error") : "";
  };
  EXPECT_EQ(fingerprint(0), KeygenFingerprint(mine)) << error(0);
  EXPECT_EQ(fingerprint(1), KeygenFingerprint(private_only)) << error(1);
  EXPECT_EQ(error(2), "reading public key failed: " + fifo + ".pub is not a regular file");
  EXPECT_EQ(error(3), "reading public key failed: open " + linked +
                          ".pub: too many levels of symbolic links");
  EXPECT_EQ(error(4), "reading private key failed: open " + linked_private +
                          ": too many levels of symbolic links");
  EXPECT_EQ(error(5), "reading public key failed: open " + hard_linked + ".pub: permission denied");
  EXPECT_EQ(error(6), "reading public key failed: " + others + ".pub is owned by uid " +
                          std::to_string(user + 1) + ", neither the user's nor root");
  EXPECT_EQ(fingerprint(7), KeygenFingerprint(root_owned)) << error(7);
  EXPECT_EQ(fingerprint(8), root_fingerprint) << error(8);
  EXPECT_EQ(error(9), "no user with uid 3999999");
  for (size_t i = 0; i < 8; ++i) EXPECT_NE(fingerprint(i), root_fingerprint) << i;

  // The serving thread has root's identity back.
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(zarvo::testing::RunKeygen({"-lf", root_key}).ok);
}

// The identity is the reading thread's alone: another thread keeps root's
// meanwhile.
TEST(SshUsersTest, IdentityIsTheCallingThreadsAndIsRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto user = LookupUserIdentity(nobody->pw_uid);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->gid, nobody->pw_gid);
  // A thread started before (a thread starts with its creator's identity).
  std::promise<void> entered;
  std::promise<int> other_fsuid;
  std::thread other([&] {
    entered.get_future().wait();
    other_fsuid.set_value(::setfsuid(static_cast<uid_t>(-1)));
  });
  {
    auto scope = FsIdentityScope::Enter(*user);
    EXPECT_TRUE(scope) << scope.error().Message();
    EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), nobody->pw_uid);
    EXPECT_EQ(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))), nobody->pw_gid);
    std::vector<gid_t> groups(64);
    groups.resize(static_cast<size_t>(::getgroups(64, groups.data())));
    EXPECT_EQ(groups, user->groups);
    entered.set_value();
    EXPECT_EQ(other_fsuid.get_future().get(), 0);
  }
  other.join();
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
}

TEST(SshUsersTest, RowsAfterTheQuerysEndCarryAnError) {
  zarvo::testing::TempDir dir;
  const std::string key = dir.Join("id");
  ASSERT_TRUE(MakeKey(key, "ed25519", 0, "", "", "c"));
  const std::vector<Row> listed = {{{"uid", kOwnUid}, {"path", key}},
                                   {{"uid", kOwnUid}, {"path", key}}};

  auto [canceled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto rows = Generate(listed, canceled);
  ASSERT_TRUE(rows) << rows.error().Message();
  for (const Row& row : *rows) {
    EXPECT_EQ(row.at("error"), "not read: context canceled");
    EXPECT_FALSE(row.contains("sha256_fingerprint"));
  }
  rows = Generate(listed, Context::Background(), std::chrono::milliseconds(0));
  ASSERT_TRUE(rows) << rows.error().Message();
  for (const Row& row : *rows) EXPECT_EQ(row.at("error"), "not read: context deadline exceeded");
  rows = Generate(listed);
  ASSERT_TRUE(rows) << rows.error().Message();
  for (const Row& row : *rows) EXPECT_EQ(row.at("sha256_fingerprint"), KeygenFingerprint(key));
}

// A read that blocks in the kernel (a hung network or FUSE mount) holds
// neither the query past its time limit nor later queries: the path is not
// read again until that read has ended.
TEST(SshUsersTest, AReadThatBlocksEndsOnlyItsRowAtTheTimeLimit) {
  zarvo::testing::Watchdog watchdog(std::chrono::seconds(30));
  struct Reads {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> paths;
    int running = 0;
  };
  auto reads = std::make_shared<Reads>();
  auto make_reader = [reads]() -> KeyReader {
    return [reads](const Row& row) -> Result<ParsedPublicKey> {
      const std::string path = row.at("path");
      std::unique_lock lock(reads->mutex);
      reads->paths.push_back(path);
      if (path == "hung") {
        ++reads->running;
        reads->changed.wait(lock, [&] { return reads->released; });
        --reads->running;
        reads->changed.notify_all();
      }
      return ParsedPublicKey{sshkeys::PublicKey{"ssh-ed25519", path}, path};
    };
  };
  const std::string answer_for_ok = sshkeys::Fingerprint(sshkeys::PublicKey{"ssh-ed25519", "ok"});
  std::vector<Row> listed;
  auto generate = ZarvoSSHUsersGenerateFactoryTestable(
      [&](std::string_view) -> Result<osquery::QueryResponse> { return Answer(0, "OK", listed); },
      std::chrono::milliseconds(200), make_reader);

  listed = {{{"path", "ok"}}, {{"path", "hung"}}, {{"path", "after"}}};
  const auto start = std::chrono::steady_clock::now();
  auto rows = generate(Context::Background(), {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].at("sha256_fingerprint"), answer_for_ok);
  EXPECT_EQ((*rows)[1].at("error"), "not read: context deadline exceeded");
  EXPECT_EQ((*rows)[2].at("error"), "not read: context deadline exceeded");

  // Still hung: the next query reads the others and not that path.
  listed = {{{"path", "hung"}}, {{"path", "ok"}}};
  rows = generate(Context::Background(), {});
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)[0].at("error"), "not read: an earlier read has not ended");
  EXPECT_EQ((*rows)[1].at("sha256_fingerprint"), answer_for_ok);
  {
    std::lock_guard lock(reads->mutex);
    EXPECT_EQ(reads->paths, (std::vector<std::string>{"ok", "hung", "ok"}));
    reads->released = true;
  }
  reads->changed.notify_all();
  {
    std::unique_lock lock(reads->mutex);
    reads->changed.wait(lock, [&] { return reads->running == 0; });
  }
  // Once it has ended, the path is read again.
  listed = {{{"path", "hung"}}};
  for (int i = 0; i < 100; ++i) {
    rows = generate(Context::Background(), {});
    if (rows && (*rows)[0].contains("sha256_fingerprint")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].at("comment"), "hung");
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
