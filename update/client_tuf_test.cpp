// The update client over the TUF library's client and a repository of the
// builder. An unchanged timestamp ends the metadata update early and leaves
// the stored targets to be checked (or fetched) when they are first listed;
// a failure there is mended as one of the update itself would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "tests/support/fake_env.h"
#include "tests/tuf/repo_harness.h"
#include "update/client.h"

namespace zarvo::update {
namespace {

using nlohmann::json;
using testing::At;
using testing::BasicRepository;
using testing::FakeTime;
using testing::TempDir;

// A store that fails the next read of one document, once.
class FailingReadStore final : public tuf::LocalStore {
 public:
  explicit FailingReadStore(std::shared_ptr<tuf::LocalStore> inner) : inner_(std::move(inner)) {}
  Result<std::map<std::string, std::string>> GetMeta() override { return inner_->GetMeta(); }
  Result<std::optional<std::string>> GetMetaFile(const std::string& name) override {
    if (name == fail_read) {
      fail_read.clear();
      return Fail(Error::Plain("read error"));
    }
    return inner_->GetMetaFile(name);
  }
  Status SetMeta(const std::string& name, std::string_view bytes) override {
    return inner_->SetMeta(name, bytes);
  }
  Status Close() override { return inner_->Close(); }
  std::string fail_read;

 private:
  std::shared_ptr<tuf::LocalStore> inner_;
};

class UpdateClientTufTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    auto fetcher = tuf::NewHTTPSFetcher({"update-test/1.0", server_->CAFile()});
    ASSERT_TRUE(fetcher) << fetcher.error().Message();
    fetcher_ = *fetcher;
    // The device had the targets of version 2 when an update stopped after
    // the timestamp and snapshot of version 3: the targets were not served.
    json spec = BasicRepository();
    spec["timestamp"]["version"] = 2;
    Build(spec);
    auto session = Open();
    ASSERT_TRUE(session) << session.error().Message();
    ASSERT_TRUE(session->tufClient->Init(Served("1.root.json")));
    ASSERT_TRUE(session->tufClient->Update());
    for (const char* role : {"timestamp", "snapshot", "targets"}) spec[role]["version"] = 3;
    Build(spec);
    ScriptTargets({{{"status", 404}}});
    ASSERT_FALSE(session->tufClient->Update());
    ASSERT_TRUE(session->localStore->Close());
    server_->standin().Reset();
    opens_ = 0;
  }

  tuf::Settings Settings() {
    tuf::Settings settings;
    settings.metadata_url = server_->MetadataURL(name_);
    settings.targets_url = server_->TargetsURL(name_);
    return settings;
  }
  Result<MetadataSession> Open() {
    auto store = tuf::OpenLevelDBStore(env_.places.tuf_store);
    if (!store) return Fail(store.error());
    ++opens_;
    store_ = std::make_shared<FailingReadStore>(*store);
    return MetadataSession{NewTufMetadataClient(std::make_unique<tuf::Client>(
                               store_, fetcher_, Settings(), time_.Get())),
                           store_};
  }
  // The store's removal counted and done through the env's file system.
  std::unique_ptr<Client> MakeClient() {
    auto session = Open();
    EXPECT_TRUE(session) << session.error().Message();
    return std::make_unique<Client>(env_, std::move(*session), [this] { return Open(); });
  }
  int Removals() {
    auto calls = env_.files.Calls();
    return static_cast<int>(
        std::count(calls.begin(), calls.end(), "remove " + env_.places.tuf_store));
  }
  void ScriptTargets(const json& responses) {
    server_->standin().Script({{"method", "GET"},
                               {"path", "/repository/" + name_ + "/targets.json"},
                               {"responses", responses}});
  }
  int TargetsRequests() {
    auto requested = Requested();
    return static_cast<int>(std::count(requested.begin(), requested.end(), "targets.json"));
  }

  TempDir dir_;
  zarvo::testing::FakeEnv env_{dir_.path()};
  FakeTime time_{At(2030, 1, 1)};
  std::shared_ptr<tuf::Fetcher> fetcher_;
  std::shared_ptr<FailingReadStore> store_;
  int opens_ = 0;
};

TEST_F(UpdateClientTufTest, TargetsThatCannotBeFetchedGetASecondAttempt) {
  // Not served at either attempt: the update says so in its own words.
  ScriptTargets({{{"status", 404}}});
  std::ostringstream log;
  auto logger = helpers::createLogger("zarvo-cli", log);
  auto client = MakeClient();
  Status status = client->doUpdateWith(
      Served("1.root.json"), [](const std::string&) { return Status{}; }, "2.18.0", "file.txt",
      true, logger);
  ASSERT_TRUE(client->Close());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("failed to get tuf client targets: "))
      << status.error().Message();
  EXPECT_NE(log.str().find(R"("msg":"failed to get tuf client targets")"), std::string::npos);
  EXPECT_EQ(TargetsRequests(), 2);

  // Served at the second: listed, with the store kept.
  server_->standin().Reset();
  ScriptTargets({{{"status", 404}}, {{"status", 200}, {"body", Served("targets.json")}}});
  auto listed = MakeClient()->ListTargets(Served("1.root.json"));
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->contains("file.txt"));
  EXPECT_EQ(TargetsRequests(), 2);
  EXPECT_EQ(Removals(), 0);
}

TEST_F(UpdateClientTufTest, AStoreFailureOfTheTargetsStartsWithAnEmptyStore) {
  auto client = MakeClient();
  store_->fail_read = "targets.json";
  auto listed = client->ListTargets(Served("1.root.json"));
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->contains("file.txt"));
  EXPECT_EQ(Removals(), 1);
  EXPECT_EQ(opens_, 2);
  // The fresh store was filled from the repository.
  auto stored = store_->GetMeta();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("targets.json"), Served("targets.json"));
}

// The package written through the env's file system: a disk that fills up
// during the download, or a read-only place, fails the update with the
// cause in the words of the real run and leaves no partial file.
TEST_F(UpdateClientTufTest, AFullOrReadOnlyPlaceFailsTheDownloadAndLeavesNothing) {
  struct Case {
    const char* name;
    zarvo::testing::FaultyFileSystem::Faults faults;
    std::string want_error;
  };
  const std::string place = env_.places.downloaded_package;
  const Case cases[] = {
      {"full",
       {.write_errno = ENOSPC, .write_room = 5},
       "failed to download target: file.txt: Get \"" + Settings().targets_url +
           "/file.txt\": write " + place + ": no space left on device"},
      {"read-only",
       {.create_errno = EROFS},
       "failed to download target: open " + place + ": read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.files.faults = c.faults;
    std::ostringstream log;
    auto logger = helpers::createLogger("zarvo-cli", log);
    auto client = MakeClient();
    bool installed = false;
    Status status = client->doUpdateWith(
        Served("1.root.json"),
        [&](const std::string&) {
          installed = true;
          return Status{};
        },
        "2.18.0", "file.txt", true, logger);
    ASSERT_TRUE(client->Close());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.want_error);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(std::filesystem::exists(place));
  }
}

}  // namespace
}  // namespace zarvo::update
