#include "update/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"
#include "update/targets.h"

namespace zarvo::update {
namespace {

using ::testing::HasSubstr;

// A scripted metadata client: each Init/Update call takes the next scripted
// result (the last repeats); failures carry their kind.
struct Script {
  // An empty entry is a success. The list itself must not be empty: Scripted takes size() - 1 as
  // the last index, which would wrap around for an empty list and let the index run past the end.
  std::vector<std::optional<FailureKind>> init = {std::nullopt};
  std::vector<std::optional<FailureKind>> update = {std::nullopt};
  TargetFiles targets;
  std::vector<std::optional<FailureKind>> listing = {std::nullopt};  // each Targets call
  // Returned word for word and checked ahead of `listing`, so while it is set `listings` does not
  // advance. Its kind comes from its wording, as Classify sees it: "targets not loaded" names no
  // kind and so counts as a verdict.
  std::optional<std::string> targets_failure;
  std::map<std::string, std::string> contents;  // what each target downloads as
  std::optional<std::string> download_failure;
  bool download_deletes = true;  // whether a failing download deletes its destination
  // Counted here and not in the fakes because a fresh start replaces both fakes. A test can then
  // read one total over the old and the new session.
  int inits = 0;
  int updates = 0;
  int listings = 0;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> downloads;
};

// Advances `calls` on success and failure alike. With {kTransfer, nullopt} the first call fails
// and every later one succeeds; with {kTransfer} the index stays at 0 and every call fails.
Status Scripted(const std::vector<std::optional<FailureKind>>& results, int& calls,
                std::string_view what) {
  auto result = results[std::min<size_t>(calls++, results.size() - 1)];
  if (!result) return {};
  // Indexed by the numeric value of FailureKind, so the order here must follow the enum, and the
  // words must match those in Classify.
  static const char* names[] = {"store", "transfer", "verdict"};
  // The kind travels inside the message, as in "update transfer failure", and Classify reads it
  // back from there. `what` must therefore not contain one of the kind words itself.
  return Fail(Error::Plain(fmt::format("{} {} failure", what, names[static_cast<int>(*result)])));
}

class FakeMetadataClient : public MetadataClient {
 public:
  // Keeps a reference, so the script has to outlive each client built on it. Changes a test makes
  // to the script later take effect on the next call.
  explicit FakeMetadataClient(Script& script) : s_(script) {}
  Status Init(std::string_view) override { return Scripted(s_.init, s_.inits, "init"); }
  Status Update() override { return Scripted(s_.update, s_.updates, "update"); }
  Result<TargetFiles> Targets() override {
    if (s_.targets_failure) return Fail(Error::Plain(*s_.targets_failure));
    if (auto listed = Scripted(s_.listing, s_.listings, "targets"); !listed) {
      return Fail(listed.error());
    }
    return s_.targets;
  }
  Status Download(const std::string& path, DownloadDestination& destination) override {
    // Recorded before the outcome is decided, so a failing download is listed too and an empty
    // list proves that no download was begun.
    s_.downloads.push_back(path);
    // Leaves seven bytes in the destination before failing, the state of a transfer broken off
    // midway. With download_deletes off, that file is still there on return and its removal is
    // left to the update client.
    if (s_.download_failure) {
      (void)destination.Write("partial");
      if (s_.download_deletes) (void)destination.Delete();
      return Fail(Error::Plain(*s_.download_failure));
    }
    // operator[] adds an empty entry for an unknown path, so a target without scripted contents
    // downloads as an empty file and not as a failure.
    return destination.Write(s_.contents[path]);
  }
  // Looks for the kind word anywhere in the message, so text wrapped around the failure does not
  // hide it. The kinds are tried in the order listed and the first match wins. A message with none
  // of the words, such as "hash mismatch for ...", is a verdict, which gets no second attempt.
  FailureKind Classify(const Error& failure) const override {
    for (auto kind : {FailureKind::kStore, FailureKind::kTransfer, FailureKind::kVerdict}) {
      static const char* names[] = {"store", "transfer", "verdict"};
      if (failure.Message().find(names[static_cast<int>(kind)]) != std::string::npos) return kind;
    }
    return FailureKind::kVerdict;
  }

 private:
  Script& s_;
};

// Keeps documents in memory for the life of one object, so a newly opened store starts empty.
// Close just counts, which lets a test check that the old store was closed on a fresh start.
class FakeStore : public LocalStore {
 public:
  explicit FakeStore(Script& script) : s_(script) {}
  Result<std::map<std::string, std::string>> GetMeta() override { return meta_; }
  Status SetMeta(const std::string& name, std::string_view bytes) override {
    meta_[name] = bytes;
    return {};
  }
  Status Close() override {
    ++s_.closes;
    return {};
  }

 private:
  Script& s_;
  std::map<std::string, std::string> meta_;
};

// The client over the fake env, its places in a temporary directory.
struct Fixture {
  // The order of these members matters: `env` is built from the path of `dir`, and `logger` writes
  // to `log_lines`, so each must come after what it uses and is destroyed before it.
  testing::TempDir dir;
  testing::FakeEnv env{dir.path()};
  Script script;
  std::ostringstream log_lines;
  helpers::LoggerPtr logger = helpers::createLogger("zarvo-cli", log_lines);

  // Used for the first session and as the client's way to reopen, so `opens` is 1 once a client
  // exists and grows by one with each fresh start.
  MetadataSession Open() {
    ++script.opens;
    return {std::make_unique<FakeMetadataClient>(script), std::make_shared<FakeStore>(script)};
  }
  // The reopening function captures `this`, so the fixture must stay in place and outlive the
  // client.
  std::unique_ptr<Client> MakeClient(ProgressFactory progress = {}) {
    return std::make_unique<Client>(
        env, Open(), [this]() -> Result<MetadataSession> { return Open(); }, std::move(progress));
  }
  std::string DownloadPath() const { return dir.Join("linux-installer-target"); }
  // The removals of the store's directory.
  int Removals() {
    // Matches the recorded call exactly, path included, so removing the downloaded package is not
    // counted. A removal that bypassed the env's file system would not be seen here.
    auto calls = env.files.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "remove " + dir.Join("tuf.db")));
  }
};

TEST(EnsureMetadataTest, OnlyStoreAndTransferFailuresGetASecondAttempt) {
  using K = FailureKind;
  struct Case {
    std::string name;
    std::vector<std::optional<K>> init;
    std::vector<std::optional<K>> update;
    std::optional<std::string> want_error;
    int want_attempts;  // Init calls
    int want_removals;
  };
  // The failure's kind decides the second attempt: a store failure removes the store first, a
  // transfer failure keeps it, a verdict gets none. In the last case the first update fails with
  // kStore, giving one removal and a second Init; the second update then fails with kVerdict and
  // is reported, so there are 2 attempts and 1 removal.
  const Case cases[] = {
      {"first try succeeds", {std::nullopt}, {std::nullopt}, std::nullopt, 1, 0},
      {"store failure starts afresh",
       {K::kStore, std::nullopt},
       {std::nullopt},
       std::nullopt,
       2,
       1},
      {"update store failure starts afresh",
       {std::nullopt},
       {K::kStore, std::nullopt},
       std::nullopt,
       2,
       1},
      {"transfer failure keeps the store",
       {std::nullopt},
       {K::kTransfer, std::nullopt},
       std::nullopt,
       2,
       0},
      {"second transfer failure is reported",
       {std::nullopt},
       {K::kTransfer},
       "failed to update with tuf client: update transfer failure",
       2,
       0},
      {"second init failure is reported",
       {K::kStore},
       {std::nullopt},
       "failed to initialize tuf client: init store failure",
       2,
       1},
      {"verdict is reported at once",
       {std::nullopt},
       {K::kVerdict},
       "failed to update with tuf client: update verdict failure",
       1,
       0},
      {"verdict after a fresh start is reported",
       {std::nullopt},
       {K::kStore, K::kVerdict},
       "failed to update with tuf client: update verdict failure",
       2,
       1},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since the script's counters and the env's recorded calls run on
    // for as long as the fixture lives.
    Fixture f;
    f.script.init = c.init;
    f.script.update = c.update;
    auto client = f.MakeClient();
    Status status = client->ensureTUFMetadataIsUpToDate("root", FailureRetry::kOnce);
    if (c.want_error) {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().Message(), *c.want_error) << c.name;
    } else {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful status.
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().Message();
    }
    EXPECT_EQ(f.script.inits, c.want_attempts) << c.name;
    EXPECT_EQ(f.Removals(), c.want_removals) << c.name;
    // A fresh start closes the old store before removing it and opens a new one.
    EXPECT_EQ(f.script.closes, c.want_removals) << c.name;
    // The 1 is the session MakeClient opened. A retry after a transfer failure runs on that same
    // session, so it adds neither a close nor an open.
    EXPECT_EQ(f.script.opens, 1 + c.want_removals) << c.name;
  }
}

TEST(EnsureMetadataTest, WithoutRetryTheFirstFailureIsReported) {
  Fixture f;
  f.script.update = {FailureKind::kStore};
  // A store failure would earn a fresh start under kOnce. With kNone even the store is left as it
  // was, hence the check for zero removals.
  Status status = f.MakeClient()->ensureTUFMetadataIsUpToDate("root", FailureRetry::kNone);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "failed to update with tuf client: update store failure");
  EXPECT_EQ(f.Removals(), 0);
}

// After an unchanged timestamp the metadata client checks the stored targets
// only when they are listed: a failure there is mended as one of the update
// would be, within the same one second attempt.
TEST(ListTargetsTest, ATargetsFailureGetsTheUpdatesSecondAttempt) {
  using K = FailureKind;
  struct Case {
    std::string name;
    std::vector<std::optional<K>> update;
    std::vector<std::optional<K>> listing;
    std::optional<std::string> want_error;  // of doUpdateWith; ListTargets gives it unwrapped
    int want_attempts;
    int want_removals;
  };
  // The attempts are shared between update and listing. In the last case the update's transfer
  // failure uses up the second attempt, so the listing failure that follows is final, at 2
  // attempts. In the one before, the store failure comes on the second attempt, so nothing is
  // removed although its kind would otherwise call for it.
  const Case cases[] = {
      {"transfer failure keeps the store",
       {std::nullopt},
       {K::kTransfer, std::nullopt},
       std::nullopt,
       2,
       0},
      {"store failure starts afresh",
       {std::nullopt},
       {K::kStore, std::nullopt},
       std::nullopt,
       2,
       1},
      {"verdict is reported at once",
       {std::nullopt},
       {K::kVerdict},
       "failed to get tuf client targets: targets verdict failure",
       1,
       0},
      {"second failure is reported",
       {std::nullopt},
       {K::kTransfer, K::kStore},
       "failed to get tuf client targets: targets store failure",
       2,
       0},
      {"no third attempt after the update's own",
       {K::kTransfer, std::nullopt},
       {K::kTransfer},
       "failed to get tuf client targets: targets transfer failure",
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through both entry points with a new fixture, as the two must retry alike and
    // differ just in how they wrap the error.
    for (bool listing : {true, false}) {
      Fixture f;
      f.script.update = c.update;
      f.script.listing = c.listing;
      const std::string path = targetPathFor("2.19.0", "deb");
      f.script.targets[path] = {7, {}, {}};
      auto client = f.MakeClient();
      std::optional<std::string> error;
      if (listing) {
        auto listed = client->ListTargets("root");
        if (listed) {
          EXPECT_TRUE(listed->contains(path));
        } else {
          // Adds the prefix that doUpdateWith puts on by itself, so one want_error serves both
          // paths.
          error = "failed to get tuf client targets: " + listed.error().Message();
        }
      } else {
        InitPackageType(std::string("deb"));
        Status status = client->doUpdateWith(
            "root", [](const std::string&) { return Status{}; }, "2.18.0", path, false, f.logger);
        // doUpdateWith returns an error even when the installer ran and succeeded:
        // ErrTriedToUpdate marks that outcome. It is filtered out below so that `error` stays
        // empty for it.
        ASSERT_FALSE(status.has_value());
        if (!status.error().Is(ErrTriedToUpdate)) error = status.error().Message();
        // Compares two booleans, so the log line must be present when the case expects a failure
        // and absent when the retry mended it.
        EXPECT_EQ(f.log_lines.str().find(R"("msg":"failed to get tuf client targets")") !=
                      std::string::npos,
                  c.want_error.has_value());
      }
      EXPECT_EQ(error, c.want_error) << (listing ? "listing" : "updating");
      EXPECT_EQ(f.script.inits, c.want_attempts);
      EXPECT_EQ(f.Removals(), c.want_removals);
    }
  }
}

TEST(ListTargetsTest, GivesTheVerifiedMapOrTheFailureUnchanged) {
  Fixture f;
  f.script.targets["versions/2.19.0/zarvo-amd64.deb"] = {1500, {{"sha256", "ab"}}, {}};
  auto listed = f.MakeClient()->ListTargets("root");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at("versions/2.19.0/zarvo-amd64.deb").length, 1500);

  Fixture g;
  g.script.update = {FailureKind::kVerdict};
  auto failed = g.MakeClient()->ListTargets("root");
  ASSERT_FALSE(failed.has_value());
  // ListTargets passes the error on without a prefix of its own, whereas doUpdateWith puts "failed
  // to ensure tuf metadata is up-to-date: " before the same text.
  EXPECT_EQ(failed.error().Message(), "failed to update with tuf client: update verdict failure");
}

class DoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitPackageType(std::string("deb"));
    // One version below, one equal to and one above the 2.18.0 that Run gives as the current
    // version. The listed length of 7 does not match the ten-byte contents; the fake download does
    // not compare them.
    for (std::string version : {"2.17.0", "2.18.0", "2.19.0"}) {
      std::string path = targetPathFor(version, "deb");
      f.script.targets[path] = {7, {}, {}};
      f.script.contents[path] = "pkg-" + version;
    }
    client = f.MakeClient();
  }

  // Runs doUpdateWith for `version` and records what the installer saw.
  Status Run(std::string_view version, bool allow_downgrade, Status install_result = {}) {
    // Reads the file during the call because doUpdateWith removes it before returning. Nothing is
    // recorded if the installer is not reached, which is how tests tell that an update stopped
    // earlier.
    auto install = [&, install_result](const std::string& path) -> Status {
      installed_path = path;
      installed_content = testing::ReadWholeFile(path);
      return install_result;
    };
    return client->doUpdateWith("root", install, "2.18.0", targetPathFor(version, "deb"),
                                allow_downgrade, f.logger);
  }

  Fixture f;
  std::unique_ptr<Client> client;
  std::optional<std::string> installed_path;
  std::string installed_content;
};

TEST_F(DoUpdateTest, InstallsVerifiedPackagesAndRemovesTheTemporaryFile) {
  struct Case {
    std::string version;
    bool allow_downgrade;
  };
  // A higher version and the current one install without permission to downgrade; the lower one
  // needs it.
  for (const Case& c : {Case{"2.19.0", false}, Case{"2.18.0", false}, Case{"2.17.0", true}}) {
    // Cleared so that a path left from the previous round cannot pass for this one's.
    installed_path.reset();
    Status status = Run(c.version, c.allow_downgrade);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(ErrTriedToUpdate)) << status.error().Message();
    ASSERT_TRUE(installed_path.has_value()) << c.version;
    EXPECT_EQ(*installed_path, f.DownloadPath());
    EXPECT_EQ(installed_content, "pkg-" + c.version);
    EXPECT_FALSE(std::filesystem::exists(f.DownloadPath())) << c.version;
  }
}

// The download reports its progress against the target's listed length,
// and ends the report whether it succeeds or fails.
TEST_F(DoUpdateTest, ReportsTheDownloadsProgressAndEndsIt) {
  struct Recorder final : DownloadProgress {
    // Holds a reference to the test's list, which therefore has to outlive the client and the
    // reporters it creates.
    explicit Recorder(std::vector<std::string>& events) : events(events) {}
    void Received(uint64_t bytes) override { events.push_back(fmt::format("+{}", bytes)); }
    void Finish() override { events.push_back("end"); }
    std::vector<std::string>& events;
  };
  for (bool fails : {false, true}) {
    Fixture g;
    std::vector<std::string> events;
    std::string path = targetPathFor("2.19.0", "deb");
    g.script.targets[path] = {7, {}, {}};
    // Eight bytes against a listed length of 7, so the two numbers can be told apart: "of 7" has
    // to come from the listing and "+8" from the bytes written.
    g.script.contents[path] = "pkg-2.19";
    if (fails) g.script.download_failure = "download verdict failure";
    auto reporting = g.MakeClient([&](uint64_t total) -> std::unique_ptr<DownloadProgress> {
      events.push_back(fmt::format("of {}", total));
      return std::make_unique<Recorder>(events);
    });
    Status status = reporting->doUpdateWith(
        "root", [](const std::string&) -> Status { return {}; }, "2.18.0", path, false, g.logger);
    ASSERT_FALSE(status.has_value());
    // A failing download writes "partial" first.
    const std::vector<std::string> expected = {"of 7", fails ? "+7" : "+8", "end"};
    EXPECT_EQ(events, expected);
  }
}

// The target is looked up in the listing before its version is compared: 2.10.0 is lower than
// 2.18.0 as well, yet the answer is ErrTargetNotFound. The version check then refuses 2.17.0,
// which is listed.
TEST_F(DoUpdateTest, RefusalsComeBeforeAnyDownload) {
  Status missing = Run("2.10.0", false);  // lower, but first of all not in the repository
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrTargetNotFound));
  EXPECT_THAT(f.log_lines.str(), HasSubstr(R"("msg":"getting targets is not ok")"));
  EXPECT_THAT(f.log_lines.str(), HasSubstr(R"("targetPath":"versions/2.10.0/zarvo-amd64.deb")"));

  Status lower = Run("2.17.0", false);
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Message(),
            "update: Target version 2.17.0 is lower than current version 2.18.0");
  // The error also keeps its type, so a caller can recognise a refused downgrade without comparing
  // text.
  ASSERT_NE(lower.error().As<ErrLowVersion>(), nullptr);

  // A listed path of the other package type yields no version.
  f.script.targets["versions/2.19.0/zarvo-amd64.rpm"] = {7, {}, {}};
  Status other = client->doUpdateWith(
      "root", [](const std::string&) { return Status{}; }, "2.18.0",
      "versions/2.19.0/zarvo-amd64.rpm", false, f.logger);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrTargetMetadataMissing));

  // Checked once at the end, for the three refused calls together.
  EXPECT_TRUE(f.script.downloads.empty());
  EXPECT_FALSE(installed_path.has_value());
}

// The steps share one client and one script, and each builds on the settings left by the one
// before, so their order matters.
TEST_F(DoUpdateTest, FailuresAreWrappedAndLeaveNoFileBehind) {
  Status installer = Run("2.19.0", false, Fail(Error::Plain("exit status 1")));
  ASSERT_FALSE(installer.has_value());
  // The installer's failure takes the place of ErrTriedToUpdate, and the package is still removed.
  EXPECT_EQ(installer.error().Message(), "failed to execute updateFn: exit status 1");
  EXPECT_FALSE(std::filesystem::exists(f.DownloadPath()));

  f.script.download_failure = "hash mismatch for versions/2.19.0/zarvo-amd64.deb";
  installed_path.reset();
  Status download = Run("2.19.0", false);
  ASSERT_FALSE(download.has_value());
  // The download's own cause, not the close of a file it already deleted.
  EXPECT_EQ(download.error().Message(),
            "failed to download target: hash mismatch for versions/2.19.0/zarvo-amd64.deb");
  EXPECT_FALSE(std::filesystem::exists(f.DownloadPath()));
  EXPECT_FALSE(installed_path.has_value());

  // Even a client that leaves the partial file behind leaves nothing on disk.
  f.script.download_deletes = false;
  // With the fake no longer deleting, the file can only be gone if the update client removed it.
  Status partial = Run("2.19.0", false);
  ASSERT_FALSE(partial.has_value());
  EXPECT_FALSE(std::filesystem::exists(f.DownloadPath()));

  f.script.download_failure.reset();
  f.script.targets_failure = "targets not loaded";
  Status targets = Run("2.19.0", false);
  ASSERT_FALSE(targets.has_value());
  EXPECT_EQ(targets.error().Message(), "failed to get tuf client targets: targets not loaded");
  EXPECT_THAT(f.log_lines.str(), HasSubstr(R"("msg":"failed to get tuf client targets")"));

  // targets_failure is still set here, so getting the update's error shows that the metadata is
  // brought up to date before the targets are listed. Earlier runs have moved the update counter
  // on, but a one-entry list applies to each later call.
  f.script.update = {FailureKind::kVerdict};
  Status ensure = Run("2.19.0", false);
  ASSERT_FALSE(ensure.has_value());
  EXPECT_EQ(ensure.error().Message(),
            "failed to ensure tuf metadata is up-to-date: failed to update with tuf client: "
            "update verdict failure");
}

// A full disk under the download's place, or a read-only one: the update
// fails with the write's or the creation's cause, installs nothing and
// leaves no partial package behind; once the fault is gone it works.
TEST(DownloadFaultsTest, AFullOrReadOnlyPlaceFailsTheUpdateAndLeavesNothing) {
  struct Case {
    const char* name;
    // Handed to the env's file system, so the failure arises in the real creation and write path
    // of the download and not in the fake metadata client.
    testing::FaultyFileSystem::Faults faults;
    const char* want_error;  // {} is the download's place
  };
  const Case cases[] = {
      {"full after three bytes",
       {.write_errno = ENOSPC, .write_room = 3},
       "failed to download target: write {}: no space left on device"},
      {"full from the start",
       {.write_errno = ENOSPC},
       "failed to download target: write {}: no space left on device"},
      {"read-only",
       {.create_errno = EROFS},
       "failed to download target: open {}: read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitPackageType(std::string("deb"));
    Fixture f;
    const std::string target = targetPathFor("2.19.0", "deb");
    f.script.targets[target] = {10, {}, {}};
    // Ten bytes, so a room of three breaks the write off with part of the package already on disk,
    // which the clean-up then has to remove.
    f.script.contents[target] = "pkg-2.19.0";
    f.env.files.faults = c.faults;
    auto client = f.MakeClient();
    std::optional<std::string> installed;
    auto install = [&](const std::string& path) {
      installed = testing::ReadWholeFile(path);
      return Status{};
    };
    Status status = client->doUpdateWith("root", install, "2.18.0", target, false, f.logger);
    ASSERT_FALSE(status.has_value());
    // fmt::runtime is needed because the format comes from the table and cannot be checked at
    // compile time.
    EXPECT_EQ(status.error().Message(), fmt::format(fmt::runtime(c.want_error), f.DownloadPath()));
    EXPECT_FALSE(installed.has_value());
    EXPECT_FALSE(std::filesystem::exists(f.DownloadPath()));

    // The same client is used again, so this also shows that a failed download leaves it in a
    // usable state.
    f.env.files.faults = {};
    Status again = client->doUpdateWith("root", install, "2.18.0", target, false, f.logger);
    EXPECT_TRUE(again.error().Is(ErrTriedToUpdate)) << again.error().Message();
    EXPECT_EQ(installed, "pkg-2.19.0");
    EXPECT_FALSE(std::filesystem::exists(f.DownloadPath()));
  }
}

TEST_F(DoUpdateTest, AFailedDeletionIsLogged) {
  Status status = client->doUpdateWith(
      "root",
      [](const std::string& path) {
        std::filesystem::remove(path);  // gone before the clean-up
        return Status{};
      },
      "2.18.0", targetPathFor("2.19.0", "deb"), false, f.logger);
  // A failed clean-up is logged and does not replace the result: the installer did run, and the
  // caller still learns that.
  EXPECT_TRUE(status.error().Is(ErrTriedToUpdate));
  EXPECT_THAT(f.log_lines.str(), HasSubstr(R"("msg":"failed to delete temporary file")"));
  EXPECT_THAT(f.log_lines.str(), HasSubstr("no such file or directory"));
}

TEST(DownloadTargetTest, ReplacesAnOldFileAndReportsAnUnwritableDirectory) {
  Fixture f;
  f.script.contents["t"] = "fresh";
  testing::TempDir dir;
  // Longer than "fresh", so overwriting in place without truncation would leave a visible tail of
  // the old text.
  dir.Write("linux-installer-target", "stale content that is longer");
  // The extra "/./" checks that the returned file's name is the cleaned path, not the configured
  // spelling.
  f.env.places.downloaded_package = dir.path() + "/./linux-installer-target";
  // The client is a temporary that is gone after this statement, while the returned file is still
  // named and deleted below.
  Client::Download download = f.MakeClient()->downloadTarget("t");
  ASSERT_TRUE(download.status.has_value());
  EXPECT_EQ(download.file.Name(), dir.Join("linux-installer-target"));
  EXPECT_EQ(testing::ReadWholeFile(dir.Join("linux-installer-target")), "fresh");
  EXPECT_TRUE(download.file.Delete().has_value());

  // The parent directory does not exist and is not created for the download; the failure comes
  // back in `status`.
  f.env.places.downloaded_package = dir.Join("missing/linux-installer-target");
  Client::Download failed = f.MakeClient()->downloadTarget("t");
  ASSERT_FALSE(failed.status.has_value());
  EXPECT_THAT(failed.status.error().Message(), HasSubstr("no such file or directory"));
}

TEST(DownloadTargetTest, CreatesAFreshRootOnlyFileWhateverTheUmaskAndWhateverStoodThere) {
  Fixture f;
  f.script.contents["t"] = "package";
  const std::string path = f.DownloadPath();
  const std::string elsewhere = f.dir.Write("elsewhere", "not to be touched", 0644);
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a world-writable file", [&] { f.dir.Write("linux-installer-target", "old", 0666); }},
      {"a link to another file", [&] { std::filesystem::create_symlink(elsewhere, path); }},
  };
  // With a umask of 0 no permission bits are masked out, so the 0600 found below must come from
  // the download's own creation of the file. The umask belongs to the whole process and is put
  // back at the end.
  const mode_t old_mask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // downloadTarget leaves its file in place, so the previous case's package has to go before the
    // next starting state is set up.
    std::filesystem::remove(path);
    c.place();
    auto client = f.MakeClient();
    Client::Download download = client->downloadTarget("t");
    ASSERT_TRUE(download.status.has_value()) << download.status.error().Message();
    struct stat info {};
    // lstat does not follow links, so a link left standing at the path would fail the regular-file
    // check and not pass as its target.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask takes in the set-user-ID, set-group-ID and sticky bits too, so none of those may be
    // set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A process without root privileges creates files under its own user, so ownership by root can
    // be checked just when the tests run as root.
    if (::geteuid() == 0) {
      EXPECT_EQ(info.st_uid, 0u);
      EXPECT_EQ(info.st_gid, 0u);
    }
    EXPECT_EQ(testing::ReadWholeFile(path), "package");
    // Writing through the link in the last case would have changed this file.
    EXPECT_EQ(testing::ReadWholeFile(elsewhere), "not to be touched");
  }
  ::umask(old_mask);
}

TEST(InstallCommandTest, ExactCommandLines) {
  // The whole vector is compared, so the order of arguments counts, with the package path last.
  // The leading systemd-run, setsid and nohup give the package manager its own scope and session
  // and make it ignore hangups.
  EXPECT_EQ(installCommandLine("/var/zarvo/linux-installer-target", "deb"),
            (std::vector<std::string>{"systemd-run", "--scope", "setsid", "nohup", "dpkg",
                                      "--force-confdef", "--force-confold", "-i",
                                      "/var/zarvo/linux-installer-target"}));
  const std::vector<std::string> rpm = {
      "systemd-run", "--scope",       "setsid",         "nohup",        "rpm",
      "-U",          "--replacepkgs", "--replacefiles", "--oldpackage", "/p"};
  EXPECT_EQ(installCommandLine("/p", "rpm"), rpm);
  // The type is not validated: a value other than "deb" yields the rpm command.
  EXPECT_EQ(installCommandLine("/p", "anything else"), rpm);
}

// A fetcher that must not be used: trusting a root needs no network.
class NoNetwork : public tuf::Fetcher {
 public:
  // ADD_FAILURE marks the test as failed without leaving the function, so an error is still
  // returned to the caller.
  Result<int> Get(const std::string& url, uint64_t, const tuf::BodySink&) override {
    ADD_FAILURE() << "unexpected fetch of " << url;
    return Fail(Error::Plain("no network"));
  }
};

TEST(InitialRootTest, TheBuiltInRootIsTrustedByTheMetadataClient) {
  // parse throws on malformed text, which fails the test before a field is looked at.
  auto root = nlohmann::json::parse(initialRootMetadata());
  EXPECT_EQ(root["signed"]["_type"], "root");
  EXPECT_EQ(root["signatures"].size(), 1u);

  testing::TempDir dir;
  auto store = tuf::OpenLevelDBStore(dir.Join("tuf.db"));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  tuf::Settings settings;
  // Names under .invalid are reserved and do not resolve, so these settings lead to no real
  // server.
  settings.metadata_url = "https://updates.invalid";
  settings.targets_url = "https://updates.invalid/targets";
  tuf::Client client(*store, std::make_shared<NoNetwork>(), settings);
  Status trusted = client.Init(initialRootMetadata());
  EXPECT_TRUE(trusted.has_value()) << trusted.error().Message();
  auto stored = (*store)->GetMeta();
  ASSERT_TRUE(stored.has_value());
  // Compared as exact text: the root is stored as it was given, not serialised again from parsed
  // JSON.
  EXPECT_EQ(stored->at("root.json"), initialRootMetadata());
  EXPECT_TRUE((*store)->Close().has_value());
}

}  // namespace
}  // namespace zarvo::update
