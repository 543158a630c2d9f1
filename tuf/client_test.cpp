// The client workflow against repositories written by the independent
// builder and served over loopback HTTPS.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/watchdog.h"

#include "tests/tuf/repo_harness.h"
#include "tuf/tuf.h"

namespace {

using nlohmann::json;
using zarvo::testing::At;
using zarvo::testing::BasicRepository;
using zarvo::testing::FakeTime;
using zarvo::testing::MemoryDestination;
using zarvo::testing::ReadWholeFile;
using zarvo::testing::RepositoryServer;
using zarvo::testing::TempDir;

// Each test gets its own store on disk, a fetcher that trusts the loopback server's CA, and a fake
// clock. Clients are created as needed over these shared parts, so a second client on the same
// store_ stands for a restarted process: what the first held in memory is gone, what it stored
// remains.
class ClientTest : public zarvo::testing::RepositoryTest {
 protected:
  // The base set-up runs first because the fetcher below is built from its server_. Both results
  // are asserted before they are dereferenced, so a failure to open the store or build the fetcher
  // stops the test here with its message.
  void SetUp() override {
    RepositoryTest::SetUp();
    auto store = tuf::OpenLevelDBStore(dir_.Join("store"));
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    auto fetcher = tuf::NewHTTPSFetcher({"tuf-test/1.0", server_->CAFile()});
    ASSERT_TRUE(fetcher) << fetcher.error().Message();
    fetcher_ = *fetcher;
  }

  // Fills in only the URLs a test left empty, so a test that serves its repository elsewhere can
  // pass its own. The client takes the store_ and fetcher_ held at the moment of the call; a test
  // that wants to replace either must do so before calling this.
  std::unique_ptr<tuf::Client> NewClient(tuf::Settings settings = {}) {
    if (settings.metadata_url.empty()) settings.metadata_url = server_->MetadataURL(name_);
    if (settings.targets_url.empty()) settings.targets_url = server_->TargetsURL(name_);
    return std::make_unique<tuf::Client>(store_, fetcher_, settings, time_.Get());
  }
  // A client trusting root version 1 of the current build.
  std::unique_ptr<tuf::Client> InitClient(tuf::Settings settings = {}) {
    // Init is checked with EXPECT, not ASSERT, because a gtest ASSERT returns from the function
    // without a value and so cannot be used in one that returns a client. A failed Init is
    // reported and the test goes on.
    auto client = NewClient(settings);
    auto init = client->Init(Served("1.root.json"));
    EXPECT_TRUE(init) << init.error().Message();
    return client;
  }
  // Reads the whole store around the client, so tests compare what was really written. A failed
  // read is reported and yields an empty map. Callers often index the result with [], which gives
  // an empty string for an absent file, so a missing file shows up as a mismatch with the expected
  // bytes.
  std::map<std::string, std::string> Stored() {
    auto meta = store_->GetMeta();
    EXPECT_TRUE(meta);
    return meta ? *meta : std::map<std::string, std::string>{};
  }

  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // database must let go of its files before their directory does.
  TempDir dir_;
  // The clock stands at the start of 2030 until a test moves it, and the expiry dates in the specs
  // are chosen around it. Targets metadata that expires at 2030-01-01T00:00:00Z, the very instant
  // of the clock, already counts as expired.
  FakeTime time_{At(2030, 1, 1)};
  std::shared_ptr<tuf::LocalStore> store_;
  std::shared_ptr<tuf::Fetcher> fetcher_;
};

TEST_F(ClientTest, UpdatesListsAndDownloadsAndStoresWhatWasServed) {
  json spec = BasicRepository();
  // A second target in a subdirectory, with a size and custom data, checks a path containing a
  // slash, a longer transfer, and that custom data comes through unchanged.
  spec["targets"]["files"]["dir/big.bin"] = {{"size", 300000}, {"custom", {{"k", "v"}}}};
  Build(spec);
  auto client = InitClient();
  auto updated = client->Update();
  ASSERT_TRUE(updated) << updated.error().Message();

  auto targets = client->Targets();
  ASSERT_TRUE(targets) << targets.error().Message();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ(targets->at("file.txt").length, 13u);
  EXPECT_EQ(targets->at("dir/big.bin").custom, json({{"k", "v"}}));
  EXPECT_EQ(targets->at("file.txt").hashes.size(), 2u);

  for (const char* path : {"file.txt", "dir/big.bin"}) {
    // A fresh destination for each path, so content and the deleted flag speak of one download
    // only. A successful download must leave the destination undeleted.
    MemoryDestination destination;
    auto downloaded = client->Download(path, destination);
    ASSERT_TRUE(downloaded) << downloaded.error().Message();
    EXPECT_EQ(destination.content, Served(std::string("targets/") + path));
    EXPECT_FALSE(destination.deleted);
  }
  // Byte for byte as served, under plain names.
  auto stored = Stored();
  EXPECT_EQ(stored.size(), 4u);
  for (const char* file : {"root.json", "timestamp.json", "snapshot.json", "targets.json"}) {
    EXPECT_EQ(stored[file], Served(file)) << file;
  }
  // A fresh client over the same store lists without the network.
  server_->standin().Reset();
  // No Init and no Update on this client: the stored root, timestamp, snapshot and targets are
  // enough to list from. The reset just before clears the recorded requests, so an empty list
  // afterwards proves that nothing was fetched.
  auto again = NewClient()->Targets();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->size(), 2u);
  EXPECT_TRUE(Requested().empty());
}

TEST_F(ClientTest, AcceptsEveryKeyTypeAndKeyIdsOverTheWholeKeyObject) {
  json spec = BasicRepository();
  // Gives the root role an RSA key, timestamp and targets ECDSA keys and snapshot an Ed25519 key,
  // so a single update has to verify signatures of all three types.
  spec["key_types"] = {{"r1", "rsa"}, {"t1", "ecdsa"}, {"s1", "ed25519"}, {"g1", "ecdsa"}};
  spec["keyid_hash_algorithms"] = true;
  // A key of a type the client does not know is ignored, not fatal.
  spec["faults"] = {{{"kind", "unknown_key"}, {"role", "snapshot"}}};
  Build(spec);
  auto updated = InitClient()->Update();
  EXPECT_TRUE(updated) << updated.error().Message();
}

// A store that notes which documents were read.
class ReadNotingStore final : public tuf::LocalStore {
 public:
  // Shares ownership of the wrapped store, so the test can put the wrapper in place of store_
  // without the original being closed underneath it.
  explicit ReadNotingStore(std::shared_ptr<tuf::LocalStore> inner) : inner_(std::move(inner)) {}
  zarvo::Result<std::map<std::string, std::string>> GetMeta() override {
    // Reading everything at once is noted as "*", which is no document's name. A client that took
    // this way to the targets metadata would therefore still break the exact comparison of the set
    // of names read.
    read.insert("*");
    return inner_->GetMeta();
  }
  zarvo::Result<std::optional<std::string>> GetMetaFile(const std::string& name) override {
    read.insert(name);
    return inner_->GetMetaFile(name);
  }
  // Writes pass through without a note; only reads matter to the test.
  zarvo::Status SetMeta(const std::string& name, std::string_view bytes) override {
    return inner_->SetMeta(name, bytes);
  }
  zarvo::Status Close() override { return inner_->Close(); }
  std::set<std::string> read;

 private:
  std::shared_ptr<tuf::LocalStore> inner_;
};

TEST_F(ClientTest, UnchangedTimestampEndsTheUpdateEarly) {
  json spec = BasicRepository();
  spec["timestamp"]["version"] = 2;
  Build(spec);
  // This first update fills the store with a complete chain. The later clients start from it, and
  // the reset then clears the request log so that only their traffic is counted.
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  server_->standin().Reset();
  auto noting = std::make_shared<ReadNotingStore>(store_);
  // NewClient hands out store_, so replacing it here puts the wrapper under the clients created
  // from now on. The data is still the same, since the wrapper forwards to the original store.
  store_ = noting;
  ASSERT_TRUE(NewClient()->Update());
  // With root 1 trusted, the client first asks for 2.root.json, which this repository does not
  // have, and that ends the root step. The timestamp then equals the stored one, so neither
  // snapshot nor targets are requested.
  EXPECT_EQ(Requested(), (std::vector<std::string>{"2.root.json", "timestamp.json"}));
  // The targets metadata, however large, is not even read.
  EXPECT_EQ(noting->read, (std::set<std::string>{"root.json", "timestamp.json", "snapshot.json"}));

  // An update that failed after the timestamp (the targets were not served)
  // is completed when the targets are next used.
  spec["timestamp"]["version"] = 3;
  // All three versions rise together, so the new timestamp and snapshot are accepted and the
  // update gets as far as the targets before it fails.
  spec["snapshot"]["version"] = 3;
  spec["targets"]["version"] = 3;
  Build(spec);
  // One scripted 404 for targets.json makes the update fail at its last step. By then the version
  // 3 timestamp and snapshot are stored while the stored targets are still the older ones, which
  // is the half-finished state the rest of the test works on.
  server_->standin().Script({{"method", "GET"},
                             {"path", "/repository/" + name_ + "/targets.json"},
                             {"responses", {{{"status", 404}}}}});
  // The failure has to be reported here. Later updates find the timestamp unchanged and succeed
  // early, so they would not show that the targets are still missing.
  ASSERT_FALSE(NewClient()->Update());
  // While the new targets cannot be had, the older stored ones are never
  // served: not at their first use, nor at the next.
  server_->standin().Script({{"method", "GET"},
                             {"path", "/repository/" + name_ + "/targets.json"},
                             {"responses", {{{"status", 404}}, {{"status", 404}}}}});
  client = NewClient();
  ASSERT_TRUE(client->Update());
  // Both calls must fail, and each uses up one of the two scripted 404 answers. The first failure
  // must not make the client settle for the old stored targets at the second call.
  EXPECT_FALSE(client->Targets());
  EXPECT_FALSE(client->Find("file.txt"));
  server_->standin().Reset();
  // With the server answering normally again, Update still ends after the timestamp; it is the
  // call to Targets that fetches targets.json, as the two request lists show. The fetched document
  // is then stored, which completes the chain.
  client = NewClient();
  ASSERT_TRUE(client->Update());
  EXPECT_EQ(Requested(), (std::vector<std::string>{"2.root.json", "timestamp.json"}));
  auto targets = client->Targets();
  ASSERT_TRUE(targets) << targets.error().Message();
  EXPECT_EQ(Requested(),
            (std::vector<std::string>{"2.root.json", "timestamp.json", "targets.json"}));
  EXPECT_EQ(Stored()["targets.json"], Served("targets.json"));

  // So is a chain whose targets went missing from the store.
  ASSERT_TRUE(store_->SetMeta("targets.json", ""));
  server_->standin().Reset();
  client = NewClient();
  ASSERT_TRUE(client->Update());
  // Find repairs the chain just as Targets did above, so either way of using the targets brings
  // the missing document back and stores it.
  ASSERT_TRUE(client->Find("file.txt"));
  EXPECT_EQ(Requested(),
            (std::vector<std::string>{"2.root.json", "timestamp.json", "targets.json"}));
  EXPECT_EQ(Stored()["targets.json"], Served("targets.json"));
}

TEST_F(ClientTest, InitRefusesABadRootAndNeverLowersTheTrustedOne) {
  json spec = BasicRepository();
  // Root 2 keeps the keys of root 1, so this test is about versions alone and not about a change
  // of keys.
  spec["roots"].push_back({{"version", 2}, {"keys", spec["roots"][0]["keys"]}});
  Build(spec);
  auto client = NewClient();
  std::string root1 = Served("1.root.json");
  std::string broken = root1;
  // The search text is 8 characters long, so adding 8 lands on the first character of the
  // signature's value. Flipping its lowest bit changes that one character, for instance 0 into 1,
  // while the signed part stays as it was.
  broken[broken.find("\"sig\": \"") + 8] ^= 1;
  auto refused = client->Init(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(tuf::Classify(refused.error()), tuf::FailureKind::kVerification);
  // Valid JSON is not enough: here the signed part is a number and not a root document. Neither
  // refused root may leave anything in the store.
  EXPECT_FALSE(client->Init("{\"signed\": 1}"));
  EXPECT_TRUE(Stored().empty());

  ASSERT_TRUE(client->Init(root1));
  ASSERT_TRUE(client->Update());
  EXPECT_EQ(Stored()["root.json"], Served("2.root.json"));
  // Giving an older root again is not an error, since a program may pass its built-in root at each
  // start. Init succeeds, but the store must keep version 2, which the update had reached.
  ASSERT_TRUE(client->Init(root1));
  EXPECT_EQ(Stored()["root.json"], Served("2.root.json"));
}

TEST_F(ClientTest, UpdateWithoutInitFails) {
  Build(BasicRepository());
  // NewClient and not InitClient, so the store is empty and there is no root to verify anything
  // with. The test checks for the specific error, so callers can tell this state from a failed
  // update.
  auto updated = NewClient()->Update();
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().Is(tuf::ErrNoTrustedRoot));
}

// Root rotation: new keys and thresholds, each root signed by the previous
// threshold and its own, metadata of rotated roles dropped.
TEST_F(ClientTest, RotatesRootsAndDropsMetadataOfRotatedRoles) {
  json spec = BasicRepository();
  // The old timestamp gets a high version on purpose. After the rotation a timestamp of version 1
  // is served, which would be refused as a rollback from 10 if the old one were still held.
  spec["timestamp"] = {{"version", 10}};
  Build(spec);
  auto client = InitClient();
  ASSERT_TRUE(client->Update());

  // The timestamp role moves to key t2 and the root role to r2 and r3. Snapshot and targets are
  // given the keys s1 and g1.
  json keys2 = {
      {"root", {"r2", "r3"}}, {"timestamp", {"t2"}}, {"snapshot", {"s1"}}, {"targets", {"g1"}}};
  // Root 2 needs r1 to satisfy root 1, and both r2 and r3 to meet its own threshold of 2. Root 3
  // follows on root 2 with the same keys, so r2 and r3 are enough and r1 no longer has to sign.
  spec["roots"].push_back({{"version", 2},
                           {"keys", keys2},
                           {"thresholds", {{"root", 2}}},
                           {"signers", {"r1", "r2", "r3"}}});
  spec["roots"].push_back(
      {{"version", 3}, {"keys", keys2}, {"thresholds", {{"root", 2}}}, {"signers", {"r2", "r3"}}});
  // The timestamp of the new key starts again below the old one's version.
  spec["timestamp"] = {{"version", 1}};
  Build(spec);
  // A single update walks through both new roots, 1 to 2 to 3, and only then takes the new
  // timestamp. The same client object is used, so what it remembers of the old timestamp must go
  // as well as what is stored.
  auto updated = client->Update();
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(Stored()["root.json"], Served("3.root.json"));
  EXPECT_EQ(Stored()["timestamp.json"], Served("timestamp.json"));
}

TEST_F(ClientTest, RootRotationStopsAtItsBound) {
  json spec = BasicRepository();
  for (int version = 2; version <= 4; ++version) {
    spec["roots"].push_back({{"version", version}, {"keys", spec["roots"][0]["keys"]}});
  }
  Build(spec);
  tuf::Settings settings;
  // Roots 2, 3 and 4 are all on offer. Two rotations take the client from 1 to 3, and the update
  // then goes on and succeeds with root 3; 4.root.json must not even be requested.
  settings.max_root_rotations = 2;
  auto client = InitClient(settings);
  ASSERT_TRUE(client->Update());
  EXPECT_EQ(Stored()["root.json"], Served("3.root.json"));
  EXPECT_EQ(std::ranges::count(Requested(), std::string("4.root.json")), 0);
}

// Each broken repository is refused after a good update; nothing is
// downloaded and the store keeps the trusted metadata of the steps before.
struct Refusal {
  const char* name;
  // Edits a repository whose timestamp, snapshot and targets are all at version 3, one above the
  // trusted ones, so that the edit is the reason for the refusal and not a stale version.
  std::function<void(json&)> break_it;
  const char* message;              // part of the error
  std::set<std::string> untouched;  // stored files that must keep the good bytes
};

// gtest finds this by argument-dependent lookup when it prints the parameter. Without it a failure
// would show the bytes of the struct instead of the case's name.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusalTest : public ClientTest, public ::testing::WithParamInterface<Refusal> {};

// One key for each top-level role. Cases that need a root 2 start from this and change only what
// they are about.
const json kKeys = {
    {"root", {"r1"}}, {"timestamp", {"t1"}}, {"snapshot", {"s1"}}, {"targets", {"g1"}}};
const std::set<std::string> kAll = {"root.json", "timestamp.json", "snapshot.json", "targets.json"};
// For failures at the snapshot: by then the new timestamp has been accepted and stored, so
// timestamp.json may change. For failures at the targets, kBelowSnapshot leaves out the snapshot
// as well, for the same reason.
const std::set<std::string> kBelowTimestamp = {"root.json", "snapshot.json", "targets.json"};
const std::set<std::string> kBelowSnapshot = {"root.json", "targets.json"};

json Versions(int timestamp, int snapshot, int targets) {
  json spec = BasicRepository();
  spec["timestamp"]["version"] = timestamp;
  spec["snapshot"]["version"] = snapshot;
  spec["targets"]["version"] = targets;
  return spec;
}

TEST_P(RefusalTest, RefusesAndKeepsTheLastGoodMetadata) {
  const Refusal& refusal = GetParam();
  // The trusted state is at version 2 and not 1, which leaves room below it: the rollback cases go
  // back to version 1.
  Build(Versions(2, 2, 2));
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  auto good = Stored();

  json spec = Versions(3, 3, 3);
  refusal.break_it(spec);
  Build(spec);
  // Clears the requests of the good update, so the check for target downloads below sees only
  // those of the refused one.
  server_->standin().Reset();
  auto updated = client->Update();
  ASSERT_FALSE(updated) << "accepted";
  // Not only bad signatures but also expired, undecodable, oversized and rolled-back metadata must
  // be classed as verification failures, so that callers do not take them for transfer or store
  // trouble.
  EXPECT_EQ(tuf::Classify(updated.error()), tuf::FailureKind::kVerification)
      << updated.error().Message();
  EXPECT_NE(updated.error().Message().find(refusal.message), std::string::npos)
      << updated.error().Message();

  auto stored = Stored();
  // A file that was dropped reads as an empty string here and so differs from the good bytes,
  // which means removal is caught as well as replacement.
  for (const auto& file : refusal.untouched) EXPECT_EQ(stored[file], good[file]) << file;
  for (const auto& path : Requested()) EXPECT_FALSE(path.starts_with("targets/")) << path;
  // The client still serves the trusted targets.
  auto targets = NewClient()->Targets();
  EXPECT_TRUE(targets) << targets.error().Message();
}

// The set of untouched files shows at which step a case is refused. A snapshot rollback is seen in
// the timestamp's listing, before the timestamp is stored, so all four files stay. A targets
// rollback is seen in the snapshot's listing, so only the timestamp moves on. The case names
// double as test names, so they must be unique and made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Broken, RefusalTest,
    ::testing::Values(
        Refusal{"TimestampBadSignature",
                [](json& s) {
                  s["faults"] = {{{"kind", "bad_signature"}, {"role", "timestamp"}}};
                },
                "timestamp.json: signature threshold not met", kAll},
        Refusal{"SnapshotBadSignature",
                [](json& s) {
                  s["faults"] = {{{"kind", "bad_signature"}, {"role", "snapshot"}}};
                },
                "snapshot.json: signature threshold not met", kBelowTimestamp},
        Refusal{"TargetsBadSignature",
                [](json& s) {
                  s["faults"] = {{{"kind", "bad_signature"}, {"role", "targets"}}};
                },
                "targets.json: signature threshold not met", kBelowSnapshot},
        Refusal{"SnapshotUnderWrongKeyId",
                [](json& s) {
                  // The signature is filed under a key id that is not the signer's, so it cannot
                  // count towards the snapshot's threshold.
                  s["faults"] = {{{"kind", "wrong_keyid"}, {"role", "snapshot"}}};
                },
                "snapshot.json: signature threshold not met", kBelowTimestamp},
        Refusal{"KeyIdNotTheDigestOfItsKey",
                [](json& s) {
                  // The client trusts root 1 already and asks only for the next version, so the
                  // mislabelled key has to reach it in a root 2.
                  s["roots"].push_back({{"version", 2}, {"keys", kKeys}});
                  s["faults"] = {{{"kind", "mislabelled_key"}, {"role", "timestamp"}}};
                },
                "timestamp.json: signature threshold not met",
                {"targets.json"}},
        Refusal{"TooFewTimestampSignatures",
                [](json& s) {
                  json keys = kKeys;
                  // Both t1 and t2 are listed and two signatures are needed, but only t1 signs the
                  // timestamp, hence "1 of 2" in the message.
                  keys["timestamp"] = {"t1", "t2"};
                  s["roots"].push_back(
                      {{"version", 2}, {"keys", keys}, {"thresholds", {{"timestamp", 2}}}});
                  s["timestamp"]["signers"] = {"t1"};
                },
                // The timestamp keys changed, so the old timestamp and snapshot are gone.
                "timestamp.json: signature threshold not met: 1 of 2",
                {"targets.json"}},
        Refusal{"RepeatedSignatureKeyId",
                [](json& s) {
                  // A repeated key id makes the whole document undecodable. It is not merely
                  // skipped in the count, so the message speaks of decoding and not of the
                  // threshold, although t1 did sign.
                  s["timestamp"]["signers"] = {"t1", "t1"};
                },
                "failed to decode timestamp.json: key id", kAll},
        Refusal{"OneKeyUnderTwoIds",
                [](json& s) {
                  // The threshold is 2 while the role has one real key, which the fault lists
                  // under two ids. Signatures must be counted by key and not by id, so this comes
                  // to 1 of 2.
                  s["roots"].push_back(
                      {{"version", 2}, {"keys", kKeys}, {"thresholds", {{"timestamp", 2}}}});
                  s["faults"] = {{{"kind", "key_two_ids"}, {"role", "timestamp"}}};
                },
                "timestamp.json: signature threshold not met: 1 of 2",
                {"targets.json"}},
        Refusal{"DelegatedRoleNamedRoot",
                [](json& s) {
                  // A delegated role's metadata is requested as its name plus .json, so a role
                  // called root would share root.json with the real one. The name is refused when
                  // the targets metadata that lists it is read, after the snapshot has been
                  // stored. The next three cases do the same for the other top-level names.
                  s["targets"]["delegations"] = {
                      {{"name", "root"}, {"keys", {"d1"}}, {"paths", {"*"}}}};
                },
                "delegated role root has the name of a top-level role", kBelowSnapshot},
        Refusal{"DelegatedRoleNamedTimestamp",
                [](json& s) {
                  s["targets"]["delegations"] = {
                      {{"name", "timestamp"}, {"keys", {"d1"}}, {"paths", {"*"}}}};
                },
                "delegated role timestamp has the name", kBelowSnapshot},
        Refusal{"DelegatedRoleNamedSnapshot",
                [](json& s) {
                  s["targets"]["delegations"] = {
                      {{"name", "snapshot"}, {"keys", {"d1"}}, {"paths", {"*"}}}};
                },
                "delegated role snapshot has the name", kBelowSnapshot},
        Refusal{"DelegatedRoleNamedTargets",
                [](json& s) {
                  s["targets"]["delegations"] = {
                      {{"name", "targets"}, {"keys", {"d1"}}, {"paths", {"*"}}}};
                },
                "delegated role targets has the name", kBelowSnapshot},
        Refusal{"RootNotSignedByTheOldThreshold",
                [](json& s) {
                  // Root 2 hands the root role to r2 without a signature of r1. It may satisfy its
                  // own threshold, but the root trusted so far has not agreed to the change.
                  json keys = kKeys;
                  keys["root"] = {"r2"};
                  s["roots"].push_back({{"version", 2}, {"keys", keys}});
                },
                "2.root.json: signature threshold not met", kAll},
        Refusal{"RootNotSignedByItsOwnThreshold",
                [](json& s) {
                  // The reverse of the case above: r1 signs, so the old threshold is met, but r2,
                  // the key that root 2 itself names, has not signed.
                  json keys = kKeys;
                  keys["root"] = {"r2"};
                  s["roots"].push_back({{"version", 2}, {"keys", keys}, {"signers", {"r1"}}});
                },
                "2.root.json: signature threshold not met", kAll},
        Refusal{"RootVersionNotTheNextOne",
                [](json& s) {
                  // The file is served as 2.root.json while its signed content says version 3. The
                  // signed version is what counts, and it must be exactly one more than the
                  // trusted root's, so skipping ahead is refused too.
                  s["roots"].push_back({{"version", 3}, {"file_version", 2}, {"keys", kKeys}});
                },
                "2.root.json: version 3 where 2 was expected", kAll},
        Refusal{"TargetsVersionNotTheListedOne",
                [](json& s) { s["snapshot"]["targets_version"] = 4; },
                "targets.json: version 3 differs from the 4", kBelowSnapshot},
        Refusal{"TimestampRollback", [](json& s) { s["timestamp"]["version"] = 1; },
                "timestamp.json: version 1 is lower than the trusted 2", kAll},
        Refusal{"SnapshotRollback", [](json& s) { s["timestamp"]["snapshot_version"] = 1; },
                "snapshot version 1 is lower than the trusted 2", kAll},
        Refusal{"TargetsRollback", [](json& s) { s["targets"]["version"] = 1; },
                "targets.json version 1 is lower than the trusted 2", kBelowTimestamp},
        Refusal{"TimestampExpired",
                [](json& s) { s["timestamp"]["expires"] = "2029-12-31T23:59:59Z"; },
                "timestamp.json has expired", kAll},
        Refusal{"SnapshotExpired",
                [](json& s) { s["snapshot"]["expires"] = "2029-12-31T23:59:59Z"; },
                "snapshot.json has expired", kBelowTimestamp},
        Refusal{"TargetsExpired", [](json& s) { s["targets"]["expires"] = "2030-01-01T00:00:00Z"; },
                "targets.json has expired", kBelowSnapshot},
        Refusal{"FinalRootExpired",
                [](json& s) {
                  // Root 2 is properly signed and differs from root 1 only in having expired in
                  // the middle of 2029, before the test's clock. It may take the place of root 1
                  // in the store, which is why root.json is missing from the untouched files.
                  s["roots"].push_back(
                      {{"version", 2}, {"keys", kKeys}, {"expires", "2029-06-01T00:00:00Z"}});
                },
                "failed to decode root.json",
                {"timestamp.json", "snapshot.json", "targets.json"}},
        Refusal{"SnapshotHashMismatch",
                [](json& s) {
                  // The wrong hash is in the timestamp's entry for snapshot.json, not in the
                  // snapshot itself. The timestamp is therefore accepted and stored, and the
                  // mismatch appears only once the snapshot arrives.
                  s["faults"] = {{{"kind", "meta_hash"}, {"of", "snapshot.json"}}};
                },
                "snapshot.json: sha256 hash mismatch", kBelowTimestamp},
        Refusal{"SnapshotLengthMismatch",
                [](json& s) {
                  s["faults"] = {{{"kind", "meta_length"}, {"of", "snapshot.json"}}};
                },
                "snapshot.json: length", kBelowTimestamp},
        Refusal{"TargetsHashMismatch",
                [](json& s) {
                  // Here the wrong entry is in the snapshot, one step further down, so timestamp
                  // and snapshot are both stored before the targets are refused.
                  s["faults"] = {{{"kind", "meta_hash"}, {"of", "targets.json"}}};
                },
                "targets.json: sha256 hash mismatch", kBelowSnapshot},
        Refusal{"TargetsLengthMismatch",
                [](json& s) {
                  s["faults"] = {{{"kind", "meta_length"}, {"of", "targets.json"}}};
                },
                "targets.json: length", kBelowSnapshot},
        Refusal{"SnapshotVersionNotTheListedOne",
                [](json& s) { s["timestamp"]["snapshot_version"] = 4; },
                "snapshot.json: version 3 differs from the 4", kBelowTimestamp},
        Refusal{"OversizedTimestamp", [](json& s) { s["timestamp"]["pad"] = 17000; },
                "larger than its length limit", kAll}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, RefusesASnapshotThatDropsAListedRole) {
  json spec = Versions(2, 2, 2);
  // The first snapshot lists d.json because of this delegation. The second build has higher
  // versions but no delegation, so the entry disappears; that is refused because a role, once
  // listed, must stay listed.
  spec["targets"]["delegations"] = {{{"name", "d"}, {"keys", {"d1"}}, {"paths", {"*"}}}};
  Build(spec);
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  Build(Versions(3, 3, 3));
  auto updated = client->Update();
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().Message().find("snapshot.json: d.json is no longer listed"),
            std::string::npos)
      << updated.error().Message();
}

// A freeze: the repository keeps serving a timestamp that has expired since.
TEST_F(ClientTest, RefusesATimestampThatNeverChanges) {
  json spec = BasicRepository();
  spec["timestamp"]["expires"] = "2030-02-01T00:00:00Z";
  Build(spec);
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  // The same client sees the new time, since it was built on this clock. The timestamp served is
  // the one already stored, so this also shows that its expiry is checked although an unchanged
  // timestamp otherwise ends the update early and successfully.
  time_.now = At(2030, 3, 1);
  auto updated = client->Update();
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().Message().find("timestamp.json has expired"), std::string::npos)
      << updated.error().Message();
}

TEST_F(ClientTest, RefusesTargetsThatDifferFromTheirMetadata) {
  for (const char* fault : {"target_altered", "target_longer"}) {
    json spec = BasicRepository();
    spec["faults"] = {{{"kind", fault}, {"path", "file.txt"}}};
    Build(spec);
    auto client = InitClient();
    // The update must succeed: the metadata is in order and only the file served for the target is
    // wrong, so the fault can come to light only in Download.
    ASSERT_TRUE(client->Update());
    MemoryDestination destination;
    auto downloaded = client->Download("file.txt", destination);
    ASSERT_FALSE(downloaded) << fault;
    EXPECT_EQ(tuf::Classify(downloaded.error()), tuf::FailureKind::kVerification)
        << downloaded.error().Message();
    // A refused download must leave nothing behind, so bytes that had already arrived do not
    // remain in the destination for the caller to use by mistake.
    EXPECT_TRUE(destination.deleted) << fault;
    EXPECT_TRUE(destination.content.empty());
  }
  MemoryDestination destination;
  // An unknown path gives its own error, not one of mismatched content. The destination is deleted
  // in this case too, although there was nothing to write into it.
  auto missing = InitClient()->Download("absent.txt", destination);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(tuf::ErrTargetNotFound));
  EXPECT_TRUE(destination.deleted);
}

TEST_F(ClientTest, ConsistentSnapshotsUseVersionedAndHashPrefixedNames) {
  json spec = BasicRepository();
  spec["consistent_snapshot"] = true;
  // Snapshot and targets get different versions, so a client that put the wrong number before a
  // file name would be noticed.
  spec["snapshot"]["version"] = 4;
  spec["targets"]["version"] = 7;
  spec["targets"]["files"]["dir/x.bin"] = {{"content", "xyz"}};
  Build(spec);
  auto client = InitClient();
  auto updated = client->Update();
  ASSERT_TRUE(updated) << updated.error().Message();
  MemoryDestination destination;
  auto downloaded = client->Download("dir/x.bin", destination);
  ASSERT_TRUE(downloaded) << downloaded.error().Message();
  EXPECT_EQ(destination.content, "xyz");
  auto requested = Requested();
  // The five requests are the try for the next root, the timestamp under its plain name, the
  // versioned snapshot and targets, and the target file.
  ASSERT_EQ(requested.size(), 5u);
  EXPECT_EQ(requested[2], "4.snapshot.json");
  EXPECT_EQ(requested[3], "7.targets.json");
  auto sha256 = client->Targets()->at("dir/x.bin").hashes.at("sha256");
  // The hash goes in front of the last part of the path, not of the whole path: dir/x.bin is
  // requested as dir/, the hash, then .x.bin. In the store the metadata keeps its plain,
  // unversioned names.
  EXPECT_EQ(requested[4], "targets/dir/" + sha256 + ".x.bin");
  EXPECT_EQ(Stored().count("snapshot.json"), 1u);
}

// Delegations: patterns, order, terminating roles, thresholds, bounds.
json Delegation(const std::string& name, json paths, json files, bool terminating = false) {
  return {{"name", name},
          {"keys", {"d-" + name}},
          {"paths", paths},
          {"files", files},
          {"terminating", terminating}};
}

TEST_F(ClientTest, FindsTargetsThroughDelegationsInOrder) {
  // Three roles list the same path with contents of different lengths, so the length found tells
  // which role answered.
  json spec = BasicRepository();
  json deep = Delegation("inner/role", {"versions/*/*"},
                         {{"versions/2.18.0/zarvo-amd64.deb", {{"content", "inner role"}}}});
  json outer = Delegation("outer", {"versions/*/*"}, json::object());
  outer["delegations"] = {deep};
  spec["targets"]["delegations"] = {
      Delegation("flat", {"versions/*"},
                 {{"versions/2.18.0/zarvo-amd64.deb", {{"content", "flat"}}}}),
      outer,
      Delegation("later", {"versions/*/*"},
                 {{"versions/2.18.0/zarvo-amd64.deb", {{"content", "later"}}},
                  {"versions/1.0.0/zarvo-amd64.deb", {{"content", "old"}}}}),
      Delegation("stray", {"other/*"}, {{"versions/9/x", {{"content", "stray"}}}}),
  };
  Build(spec);
  auto client = InitClient();
  ASSERT_TRUE(client->Update());

  // "*" does not cross "/", so "flat" is passed over; "outer"'s child comes
  // before "later" (depth first).
  auto found = client->Find("versions/2.18.0/zarvo-amd64.deb");
  ASSERT_TRUE(found) << found.error().Message();
  // "inner role" has 10 characters, "flat" has 4 and "later" has 5, so 10 shows that the nested
  // role answered.
  EXPECT_EQ(found->length, 10u);
  // The slash in the role's name is escaped as %2F, both in the request and in the store's key, so
  // the name stays a single file name and cannot reach into another directory.
  EXPECT_EQ(std::ranges::count(Requested(), std::string("inner%2Frole.json")), 1);
  EXPECT_EQ(Stored().count("delegated/inner%2Frole.json"), 1u);
  EXPECT_EQ(std::ranges::count(Requested(), std::string("flat.json")), 0);

  MemoryDestination destination;
  // Both outer and its child cover this path but do not list it. Neither is terminating, so the
  // search goes on to "later".
  auto downloaded = client->Download("versions/1.0.0/zarvo-amd64.deb", destination);
  ASSERT_TRUE(downloaded) << downloaded.error().Message();
  EXPECT_EQ(destination.content, "old");
  // A role that lists a target outside its paths is not believed.
  auto stray = client->Find("versions/9/x");
  ASSERT_FALSE(stray);
  EXPECT_TRUE(stray.error().Is(tuf::ErrTargetNotFound));
}

TEST_F(ClientTest, TerminatingDelegationEndsTheSearch) {
  json spec = BasicRepository();
  spec["targets"]["delegations"] = {
      Delegation("first", {"a/*"}, {{"a/other", {{"content", "o"}}}}, /*terminating=*/true),
      Delegation("second", {"a/*"}, {{"a/file", {{"content", "second"}}}}),
      Delegation("third", {"b/*"}, {{"b/file", {{"content", "third"}}}}),
  };
  Build(spec);
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  // "first" covers a/file and does not list it. As it is terminating, the search ends there,
  // although "second" does have the file.
  auto found = client->Find("a/file");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Is(tuf::ErrTargetNotFound));
  // The terminating role only covers its own paths.
  EXPECT_TRUE(client->Find("b/file"));
}

TEST_F(ClientTest, DelegatedRoleNeedsItsThreshold) {
  json spec = BasicRepository();
  json role = Delegation("pair", {"f"}, {{"f", {{"content", "f"}}}});
  // Two keys and a threshold of 2, but only p1 signs. The lookup must fail with the signature
  // error and not report the target as merely missing, so that an unverifiable role is not passed
  // over in silence.
  role["keys"] = {"p1", "p2"};
  role["threshold"] = 2;
  role["signers"] = {"p1"};
  json hashed = Delegation("binned", json::array(), {{"g", {{"content", "g"}}}});
  // This role is bound to the hash of the path instead of a pattern, so the paths entry has to go
  // before the prefixes are set.
  hashed.erase("paths");
  hashed["path_hash_prefixes"] = {"cd0"};  // sha256("g") begins with cd0
  spec["targets"]["delegations"] = {role, hashed};
  Build(spec);
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  auto found = client->Find("f");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().Message().find("pair.json: signature threshold not met"),
            std::string::npos)
      << found.error().Message();
  // "pair" covers only f, so its missing signature does not stand in the way of a lookup of g.
  auto binned = client->Find("g");
  EXPECT_TRUE(binned) << binned.error().Message();
}

TEST_F(ClientTest, DelegationSearchStopsAtItsBound) {
  json spec = BasicRepository();
  json chain = Delegation("d3", {"*"}, {{"deep", {{"content", "deep"}}}});
  // Builds the chain from the inside out: d3 is wrapped in d2 and that in d1, so the targets
  // metadata delegates to d1 and only d3 lists the target.
  for (int depth = 2; depth >= 1; --depth) {
    json parent = Delegation("d" + std::to_string(depth), {"*"}, json::object());
    parent["delegations"] = {chain};
    chain = parent;
  }
  spec["targets"]["delegations"] = {chain};
  Build(spec);
  tuf::Settings settings;
  // A bound of 2 lets the search read d1 and d2 but not d3. Reaching the bound is reported as
  // target not found, and the default settings used at the end do find the file, which shows that
  // the bound alone was in the way.
  settings.max_delegations = 2;
  auto bounded = InitClient(settings);
  ASSERT_TRUE(bounded->Update());
  auto found = bounded->Find("deep");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Is(tuf::ErrTargetNotFound));
  EXPECT_TRUE(InitClient()->Find("deep"));
}

// A stored root that does not verify is a fault of the store: Init and
// Update fail as store failures and leave it as it is, never falling back to
// the root they were given.
TEST_F(ClientTest, AStoredRootThatDoesNotVerifyIsAStoreFailure) {
  json spec = BasicRepository();
  spec["roots"].push_back({{"version", 2}, {"keys", kKeys}});
  Build(spec);
  std::string root2 = Served("2.root.json");
  std::string bad_signature = root2;
  bad_signature[bad_signature.find("\"sig\": \"") + 8] ^= 1;
  // The three faults lie at different depths: text that does not parse, a sound document of the
  // wrong type, and a real root that fails only at its signature.
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"not JSON", "garbage"},
      {"a targets document", Served("targets.json")},
      {"a root whose signature fails", bad_signature},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->SetMeta("root.json", c.stored));
    auto client = NewClient();
    auto init = client->Init(Served("1.root.json"));
    ASSERT_FALSE(init) << c.name;
    // A bad root handed to Init is a verification failure, but a bad root already in the store is
    // a store failure. The root given here is good, so only the stored one can be to blame, and it
    // must not be overwritten.
    EXPECT_EQ(tuf::Classify(init.error()), tuf::FailureKind::kStore) << init.error().Message();
    EXPECT_EQ(Stored()["root.json"], c.stored) << c.name;
    auto updated = client->Update();
    ASSERT_FALSE(updated) << c.name;
    EXPECT_EQ(tuf::Classify(updated.error()), tuf::FailureKind::kStore) << c.name;
  }
  // Nor does a client that verified a root install an older one once the
  // store has lost it.
  ASSERT_TRUE(store_->SetMeta("root.json", ""));
  // A new client over a store without a root may start from root 1 again; its update brings it
  // back to root 2.
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  EXPECT_EQ(Stored()["root.json"], root2);
  ASSERT_TRUE(store_->SetMeta("root.json", ""));
  // Unlike a new client, this one has verified root 2 in its own lifetime and still knows it.
  // Accepting root 1 would be a step back, so Init fails as a store failure; root 2 itself is
  // accepted.
  auto lost = client->Init(Served("1.root.json"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(tuf::Classify(lost.error()), tuf::FailureKind::kStore) << lost.error().Message();
  EXPECT_TRUE(client->Init(root2));
}

// Delegated metadata is stored in a namespace of its own; what an older
// client stored beside the top-level files is removed.
TEST_F(ClientTest, DelegatedMetadataIsStoredApartFromTheTopLevel) {
  json spec = BasicRepository();
  spec["targets"]["delegations"] = {
      {{"name", "d"}, {"keys", {"d1"}}, {"paths", {"*"}}, {"files", {{"x", {{"content", "x"}}}}}}};
  Build(spec);
  // Puts d.json where an older client would have kept it. After the update and a lookup through d,
  // that entry must be gone and the same bytes must be found under delegated/.
  ASSERT_TRUE(store_->SetMeta("d.json", Served("d.json")));
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  ASSERT_TRUE(client->Find("x"));
  auto stored = Stored();
  EXPECT_EQ(stored.count("d.json"), 0u);
  EXPECT_EQ(stored["delegated/d.json"], Served("d.json"));
}

// Lookups through delegations that must fail: the target is not found, or
// the metadata on the way is refused. `first` is looked up before, and must
// succeed.
struct LookupRefusal {
  const char* name;
  // A function and not a finished spec, so the repository is described when the test runs and not
  // while the parameters are being set up.
  std::function<json()> spec;
  // An empty string skips this first lookup, and the failing one then runs with no delegated role
  // read before it.
  const char* first;
  const char* path;
  const char* message;
  std::vector<std::string> never_requested;
};

void PrintTo(const LookupRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class LookupRefusalTest : public ClientTest, public ::testing::WithParamInterface<LookupRefusal> {};

// Unlike Delegation, the keys are chosen by the caller, so two delegators can name the same role
// and give it different keys.
json Role(const std::string& name, json keys, json paths, json files = json::object()) {
  return {{"name", name}, {"keys", keys}, {"paths", paths}, {"files", files}};
}

// "release", delegated by "parent-a" for team-a/* and by "parent-b" for
// team-b/*, each with keys of its own; signed by `signers`.
json Diamond(json signers) {
  // This one release document lists a target of each team. Parent-b's delegation names the same
  // role with key kb and no files, so team-b/y can be found only if the document also verifies
  // with kb.
  json release_a = Role("release", {"ka"}, {"team-a/*"},
                        {{"team-a/x", {{"content", "a"}}}, {"team-b/y", {{"content", "b"}}}});
  release_a["signers"] = signers;
  json spec = BasicRepository();
  json parent_a = Role("parent-a", {"pa"}, {"team-a/*"});
  parent_a["delegations"] = {release_a};
  json parent_b = Role("parent-b", {"pb"}, {"team-b/*"});
  parent_b["delegations"] = {Role("release", {"kb"}, {"team-b/*"})};
  spec["targets"]["delegations"] = {parent_a, parent_b};
  return spec;
}

TEST_P(LookupRefusalTest, RefusesTheLookup) {
  const LookupRefusal& c = GetParam();
  Build(c.spec());
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  // Taken after the update, so a change made by any lookup, such as a delegated role written over
  // root.json, would show at the end.
  const std::string root = Stored()["root.json"];
  if (*c.first != '\0') {
    auto found = client->Find(c.first);
    ASSERT_TRUE(found) << found.error().Message();
  }
  // In this session, and in a new one over the same store.
  auto fresh = NewClient();
  // The second client starts with nothing in memory and finds what the first one stored. Delegated
  // metadata from the store therefore has to pass the same check as metadata just received.
  for (auto* lookup : {client.get(), fresh.get()}) {
    auto found = lookup->Find(c.path);
    ASSERT_FALSE(found) << "found";
    // A target that is not found also falls in this class, so the one check fits the cases with
    // refused metadata and those without.
    EXPECT_EQ(tuf::Classify(found.error()), tuf::FailureKind::kVerification);
    EXPECT_NE(found.error().Message().find(c.message), std::string::npos)
        << found.error().Message();
  }
  for (const auto& file : c.never_requested) {
    EXPECT_EQ(std::ranges::count(Requested(), file), 0) << file;
  }
  // The trusted root is what it was, and a new Init keeps it.
  EXPECT_EQ(Stored()["root.json"], root);
  ASSERT_TRUE(NewClient()->Init(Served("1.root.json")));
  EXPECT_EQ(Stored()["root.json"], root);
}

INSTANTIATE_TEST_SUITE_P(
    Delegations, LookupRefusalTest,
    ::testing::Values(
        LookupRefusal{
            "NestedRoleNamedRoot",
            [] {
              json spec = BasicRepository();
              json outer = Role("outer", {"o1"}, {"*"});
              // The forbidden name is one level down, so the check must cover delegations made by
              // delegated roles and not only those in the top-level targets. It has to come before
              // the role is fetched, hence root.json among the files never requested.
              outer["delegations"] = {Role("root", {"r1"}, {"*"}, {{"x", {{"content", "x"}}}})};
              spec["targets"]["delegations"] = {outer};
              return spec;
            },
            "",
            "x",
            "delegated role root has the name of a top-level role",
            {"root.json"}},
        // Signed by parent-a's delegate key only: trusted for team-a/*, and
        // not for team-b/*, whichever path read it first.
        LookupRefusal{"DiamondReadFirstThroughTheOtherDelegator",
                      [] { return Diamond({"ka"}); },
                      "team-a/x",
                      "team-b/y",
                      "release.json: signature threshold not met",
                      {}},
        LookupRefusal{"Diamond",
                      [] { return Diamond({"ka"}); },
                      "",
                      "team-b/y",
                      "release.json: signature threshold not met",
                      {}},
        LookupRefusal{"RepeatedKeyIdInDelegatedMetadata",
                      [] {
                        json spec = BasicRepository();
                        json role = Role("d", {"d1"}, {"*"}, {{"x", {{"content", "x"}}}});
                        // Signing twice with d1 repeats the key id, which is refused for delegated
                        // metadata just as it is for the timestamp in the cases above.
                        role["signers"] = {"d1", "d1"};
                        spec["targets"]["delegations"] = {role};
                        return spec;
                      },
                      "",
                      "x",
                      "key id",
                      {}},
        // A terminating role below the top ends the whole search: neither its
        // sibling nor the top level's later role is asked.
        LookupRefusal{
            "TerminatingBelowTheTop",
            [] {
              json spec = BasicRepository();
              json inner = Role("inner", {"i1"}, {"a/*"}, {{"a/other", {{"content", "o"}}}});
              // Only inner is terminating; outer is not. The lookup of a/other succeeds first,
              // which shows that inner is reached and valid, and the lookup of a/file then has to
              // stop there although both sibling and later list that path.
              inner["terminating"] = true;
              json outer = Role("outer", {"o1"}, {"a/*"});
              outer["delegations"] = {
                  inner, Role("sibling", {"s2"}, {"a/*"}, {{"a/file", {{"content", "s"}}}})};
              spec["targets"]["delegations"] = {
                  outer, Role("later", {"l1"}, {"a/*"}, {{"a/file", {{"content", "l"}}}})};
              return spec;
            },
            "a/other",
            "a/file",
            "target not found",
            {"sibling.json", "later.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ADiamondSignedForBothDelegatorsServesBoth) {
  // One document with both signatures satisfies each delegator by its own key: team-a/x is checked
  // with ka and team-b/y with kb.
  Build(Diamond({"ka", "kb"}));
  auto client = InitClient();
  ASSERT_TRUE(client->Update());
  for (const char* path : {"team-a/x", "team-b/y"}) {
    auto found = client->Find(path);
    EXPECT_TRUE(found) << path << ": " << found.error().Message();
  }
}

// A repository that trickles a root a few bytes a second is dropped at the
// transfer's deadline, once, and the store keeps what it trusted.
TEST_F(ClientTest, ATricklingRepositoryIsDroppedAtTheDeadline) {
  zarvo::testing::Watchdog bound(std::chrono::seconds(60));
  json spec = BasicRepository();
  spec["roots"].push_back({{"version", 2}, {"keys", kKeys}});
  spec["faults"] = {{{"kind", "trickle"}, {"path", "2.root.json"}, {"bytes_per_second", 3}}};
  // Served directly and not through Build, because the test needs the returned object for its
  // URLs. They are set in the settings below, so NewClient leaves them alone.
  auto served = server_->Serve(name_, spec);
  tuf::HTTPSFetcherOptions options{"tuf-test/1.0", ""};
  // At this minimum rate the size bound allows only half a second, less than the floor of 2
  // seconds, so the deadline stays within a few seconds. At 3 bytes a second only a handful of
  // bytes arrive by then.
  options.deadline_floor = std::chrono::seconds(2);
  options.min_average_bytes_per_second = 1 << 20;  // 2.root.json's bound in half a second
  auto fetcher = tuf::NewHTTPSFetcher(options);
  ASSERT_TRUE(fetcher);
  // Replaced before InitClient, since a client keeps the fetcher it is created with.
  fetcher_ = *fetcher;
  tuf::Settings settings;
  settings.metadata_url = served->URL();
  settings.targets_url = served->URL("/targets");
  auto client = InitClient(settings);
  const auto before = Stored();
  // Real time, not the fake clock, because the transfer's deadline runs in real time. The limit of
  // 20 seconds below leaves ample room above the deadline for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  auto updated = client->Update();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(updated);
  // The precise error shows that the deadline ended the transfer and not some other network fault.
  // Its class is transfer and not verification, as nothing received was judged to be wrong.
  EXPECT_TRUE(updated.error().Is(tuf::ErrDeadlinePassed)) << updated.error().Message();
  EXPECT_EQ(tuf::Classify(updated.error()), tuf::FailureKind::kTransfer);
  EXPECT_EQ(time_.slept, std::chrono::milliseconds(0));  // not retried
  EXPECT_LT(took, std::chrono::seconds(20));
  // Compares the whole store, so a partly received root 2 would be noticed under whatever name it
  // was written.
  EXPECT_EQ(Stored(), before);
}

}  // namespace
