/*
 * Runs the update commands against scripted parts and checks the calls they make, the text they
 * print, the events they report and the way they end. Harness hands a command an opener whose
 * FakeUpdater writes into a record owned by the harness, so the calls can still be read once the
 * command has destroyed its client. LookupEnv scripts the agent API answer that the automatic
 * update asks for before it opens a client. The fixture sets colour and package type for the whole
 * process before each of its tests; the size formatting is tested without it.
 */
#include "cli/update_commands.h"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"
#include "update/targets.h"

namespace zarvo::cli {
namespace {

// A recording stand-in for the update client.
struct FakeUpdater : update::Updater {
  // Kept apart from the client because the command owns the client and destroys it before the test
  // looks at the results.
  struct Record {
    std::vector<std::string> calls;
    // Counted separately, so the expected call lists need no entry for closing.
    int closes = 0;
  };
  Record* record;
  Status update_result;
  Result<update::TargetFiles> targets;

  FakeUpdater(Record* r, Status result, Result<update::TargetFiles> t)
      : record(r), update_result(std::move(result)), targets(std::move(t)) {}
  Status Close() override {
    ++record->closes;
    return {};
  }
  Result<update::TargetFiles> ListTargets(std::string_view root) override {
    // The root is written into the entry, which lets a test see that the command passed it through
    // unchanged.
    record->calls.push_back("list " + std::string(root));
    return targets;
  }
  Status DoUpdate(std::string_view version, bool allow, helpers::LoggerPtr) override {
    // fmt prints a bool as a word, so an allowed downgrade reads "update 2.17.0 true".
    record->calls.push_back(fmt::format("update {} {}", version, allow));
    return update_result;
  }
};

// The commands with a scripted update client, a recording reporter and the
// output in a string.
struct Harness {
  FakeUpdater::Record record;
  bool client_fails = false;
  // A failure is the default because DoUpdate reports an installer that ran as ErrTriedToUpdate;
  // the command takes a plain success to mean that nothing was installed.
  Status update_result = Fail(update::ErrTriedToUpdate);
  Result<update::TargetFiles> targets = update::TargetFiles{};
  testing::RecordingReporter reporter;
  std::ostringstream out;

  UpdaterOpener Open() {
    // The opener keeps a pointer to this harness, so the harness must stay in place while a
    // command runs.
    return [this]() -> Result<std::unique_ptr<update::Updater>> {
      // Recorded before the failure is decided, so a failed opening still leaves its entry.
      record.calls.push_back("new client");
      if (client_fails) return Fail(Error::Plain("IO error: lock /var/zarvo/tuf.db/LOCK"));
      return std::unique_ptr<update::Updater>(
          std::make_unique<FakeUpdater>(&record, update_result, targets));
    };
  }
  CommandEnd Update(const std::string& version, Downgrade downgrade = Downgrade::kRefused) {
    return UpdateToTarget(version, Open(), reporter, downgrade, out);
  }
  CommandEnd List(const std::string& current_version) {
    return UpdateListAvailableTargets(current_version, Open(), reporter, "ROOT", out);
  }
  // What was sent, as message and fields.
  std::vector<std::pair<std::string, telemetry::Fields>> Sent() {
    std::vector<std::pair<std::string, telemetry::Fields>> sent;
    for (const auto& one : reporter.SentSoFar()) {
      // An event sent without fields is read as one with an empty set, so both compare alike.
      sent.emplace_back(one.message, one.fields.value_or(telemetry::Fields{}));
    }
    return sent;
  }
};

// The target lookup of --auto over the fake env: the osquery shell run
// answers a hardware UUID and the agent API the version, or fails.
struct LookupEnv {
  static constexpr char kShellAnswer[] = R"([{"uuid":"UUID-1"}])";

  explicit LookupEnv(const Result<std::string>& version) {
    // A root-owned program passes the shell run's vetting; the env answers for it.
    env.places.osqueryd = "/usr/bin/true";
    env.run_program = [](const exec::Command&) { return Result<std::string>(kShellAnswer); };
    env.config = helpers::ConfigResult{};
    if (version) {
      // A braced pair that starts with a string becomes a JSON object, so version 2.19.0 is sent
      // as {"target":"2.19.0"}.
      http.answers = {testing::FakeAnswer(200, nlohmann::json{{"target", *version}}.dump())};
    } else {
      // The lookup fails below HTTP here: there is no status or body, just a transport error with
      // the given message.
      http.answers = {testing::FakeAnswer::Transport(version.error().Message())};
    }
    // Holds this object's address, so a LookupEnv must not be copied or moved once built.
    env.pinned_client = [this] { return http.ClientResult(); };
  }

  // Declared before env because members are built in declaration order and env takes its path from
  // dir.
  testing::TempDir dir;
  testing::FakeEnv env{dir.path()};
  testing::FakeHttp http;
};

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init(true);
    // Makes .deb the local package type, which decides the rows the list tests expect. TearDown
    // resets the colour setting but not this.
    update::InitPackageType(std::string("deb"));
  }
  void TearDown() override { Init(false); }
};

TEST_F(UpdateCommandsTest, AutoInstallsTheServicesChoiceUnlessAlreadyThere) {
  struct Case {
    Result<std::string> lookup;
    // The versions expected to reach DoUpdate. An empty list means that no client is even opened,
    // while a list holding "" means an update to the empty version.
    std::vector<std::string> want_updates;
    std::string want_out;
    CommandEnd want_end;
  };
  const Case cases[] = {
      {std::string("2.18.0"), {}, "Already up to date!\n", std::nullopt},
      {std::string("2.19.0"), {"2.19.0"}, "Update succeeded!\n", std::nullopt},
      {std::string(""), {""}, "Update succeeded!\n", std::nullopt},          // passed on unchanged
      {std::string("2.18"), {"2.18"}, "Update succeeded!\n", std::nullopt},  // compared as text
      {Fail(Error::Plain("dial tcp: refused")), {}, "", "Failed to check the target version."},
  };
  for (const auto& c : cases) {
    LookupEnv lookup(c.lookup);
    Harness h;
    CommandEnd end = UpdateToCurrentTarget(lookup.env, "2.18.0", h.Open(), h.reporter,
                                           Downgrade::kRefused, h.out);
    EXPECT_EQ(end, c.want_end);
    std::vector<std::string> want_calls;
    for (const auto& version : c.want_updates) {
      want_calls.push_back("new client");
      want_calls.push_back(fmt::format("update {} false", version));
    }
    EXPECT_EQ(h.record.calls, want_calls);
    EXPECT_EQ(h.out.str(), c.want_out);
    // One request in each case, the failed lookup included, so the command does not ask again.
    EXPECT_EQ(lookup.http.Requests().size(), 1u);
  }
}

TEST_F(UpdateCommandsTest, AlreadyUpToDateIsBoldBrightGreen) {
  // Undoes the plain output chosen in SetUp so that the colour codes appear: 1 is bold, 92 is
  // bright green and 0 resets both.
  Init(false);
  LookupEnv lookup(std::string("2.18.0"));
  Harness h;
  (void)UpdateToCurrentTarget(lookup.env, "2.18.0", h.Open(), h.reporter, Downgrade::kRefused,
                              h.out);
  EXPECT_EQ(h.out.str(), "\x1b[1;92mAlready up to date!\x1b[0m\n");
}

TEST_F(UpdateCommandsTest, TargetHonoursOnlyAnExactOneForDowngrades) {
  struct Case {
    std::optional<std::string> env;
    bool allowed;
  };
  EXPECT_STREQ(kAllowDowngradeVariable, "ZARVO_ALLOW_DOWNGRADE");
  // The optional keeps an unset variable, passed on as nullptr, apart from one set to the empty
  // string; both refuse.
  for (const Case& c : {Case{std::nullopt, false}, Case{"1", true}, Case{"true", false},
                        Case{" 1", false}, Case{"", false}, Case{"11", false}}) {
    Harness h;
    CommandEnd end = h.Update("2.17.0", DowngradeFromVariable(c.env ? c.env->c_str() : nullptr));
    EXPECT_EQ(end, std::nullopt);
    EXPECT_EQ(h.record.calls,
              (std::vector<std::string>{"new client", fmt::format("update 2.17.0 {}", c.allowed)}))
        << c.env.value_or("<unset>");
    EXPECT_EQ(h.out.str(), "Update succeeded!\n");
    // The command closes the client on its way out even though DoUpdate returned an error value.
    EXPECT_EQ(h.record.closes, 1);
    // ASSERT stops the test here, since the lines below would read past the end of an empty list.
    ASSERT_EQ(h.Sent().size(), 1u);
    EXPECT_EQ(h.Sent()[0].first, "Running zarvo-cli update");
    EXPECT_EQ(h.Sent()[0].second, (telemetry::Fields{{"target", "2.17.0"}}));
  }
}

TEST_F(UpdateCommandsTest, TargetFailuresEndWithTheirMessages) {
  Harness refused;
  refused.update_result = Fail(Error::FromRecord(update::ErrLowVersion{"2.17.0", "2.18.0"}));
  EXPECT_EQ(refused.Update("2.17.0"),
            "update: Target version 2.17.0 is lower than current version 2.18.0");
  EXPECT_EQ(refused.out.str(), "");

  Harness wrapped;
  // The command looks for ErrTriedToUpdate with Is, so a wrapped one must count as success too.
  wrapped.update_result = Fail(Error::Wrap(update::ErrTriedToUpdate, "outer"));
  EXPECT_EQ(wrapped.Update("2.19.0"), std::nullopt);
  EXPECT_EQ(wrapped.out.str(), "Update succeeded!\n");

  Harness missing;
  missing.update_result = Fail(update::ErrTargetNotFound);
  EXPECT_EQ(missing.Update(""), "update: cannot find requested update target in TUF repository");

  Harness locked;
  locked.client_fails = true;
  EXPECT_EQ(locked.Update("2.19.0"),
            "Your update metadata may be missing or corrupted; try reinstalling Zarvo Device "
            "Monitor.");
  // The opener's own error text is replaced by the general message, and nothing is called after
  // the failed opening.
  EXPECT_EQ(locked.record.calls, std::vector<std::string>{"new client"});
}

TEST_F(UpdateCommandsTest, ListShowsOnlyLocalPackagesWithSizes) {
  Harness h;
  // The rpm and the README yield no version for this package type and are skipped. 999,999 bytes
  // scale to 999.999 kB and round to 1000, but the unit was chosen before rounding, so the size
  // reads 1000 kB and not 1.0 MB.
  h.targets = update::TargetFiles{
      {"versions/2.17.0/zarvo-amd64.deb", {999'999, {}, {}}},
      {"versions/2.18.0/zarvo-amd64.deb", {12'345'678, {}, {}}},
      {"versions/2.18.0/zarvo-amd64.rpm", {1, {}, {}}},
      {"versions/2.19.0-rc.1/zarvo-amd64.deb", {9, {}, {}}},
      {"README", {10, {}, {}}},
  };
  EXPECT_EQ(h.List("2.18.0"), std::nullopt);
  EXPECT_EQ(h.out.str(),
            "+-------------+--------------+---------+\n"
            "|   VERSION   |     NOTE     |  SIZE   |\n"
            "+-------------+--------------+---------+\n"
            "| 2.17.0      |              | 1000 kB |\n"
            "| 2.18.0      | your version | 12 MB   |\n"
            "| 2.19.0-rc.1 |              | 9 B     |\n"
            "+-------------+--------------+---------+\n");
  EXPECT_EQ(h.record.calls, (std::vector<std::string>{"new client", "list ROOT"}));
  EXPECT_EQ(h.record.closes, 1);
  ASSERT_EQ(h.Sent().size(), 1u);
  EXPECT_EQ(h.Sent()[0].first, "Running zarvo-cli update list");
  EXPECT_EQ(h.Sent()[0].second, (telemetry::Fields{{"curVersion", "2.18.0"}}));
}

TEST_F(UpdateCommandsTest, ListEdgesAndFailures) {
  // With no targets the command still prints the header and ends normally.
  Harness empty;
  EXPECT_EQ(empty.List("2.18.0"), std::nullopt);
  EXPECT_EQ(empty.out.str(),
            "+---------+------+------+\n"
            "| VERSION | NOTE | SIZE |\n"
            "+---------+------+------+\n"
            "+---------+------+------+\n");

  Harness unreachable;
  unreachable.targets = Fail(Error::Plain("failed to update with tuf client: 503"));
  EXPECT_EQ(unreachable.List("2.18.0"),
            "Unable to fetch metadata from Zarvo's servers; try again later or reach out to " +
                std::string(buildflags::SupportEmail));

  Harness locked;
  locked.client_fails = true;
  EXPECT_EQ(locked.List("2.18.0"),
            "Your update metadata may be missing or corrupted; try reinstalling Zarvo Device "
            "Monitor.");
}

TEST(FormatDecimalSizeTest, DecimalUnits) {
  // Values under 10 bytes are printed as they are, and larger ones are rounded to a tenth before
  // the format is chosen. 9,950 becomes 9.95 and then 10.0, which is no longer below 10 and so
  // loses its decimal. The last case is the largest uint64_t: it is divided six times and lands on
  // EB, the last unit in the table.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1500, "1.5 kB"},
      {9'950, "10 kB"},
      {999'999, "1000 kB"},
      {1'000'000, "1.0 MB"},
      {12'345'678, "12 MB"},
      {1'000'000'000'000'000'000ull, "1.0 EB"},
      {18'446'744'073'709'551'615ull, "18 EB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(FormatDecimalSize(bytes), want) << bytes;
}

}  // namespace
}  // namespace zarvo::cli
