#include "foundation/osquery/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "foundation/exec/vetting.h"
#include "tests/standins/osqueryd/standin_harness.h"
#include "tests/support/fake_env.h"

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits printed output into its lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kFailedAttempt = "Attempt to get new osquery client did not succeed ";
const std::string kSucceeded = "Succeeded in creating a new osquery client";
const std::string kUUIDQuery = "select uuid from osquery_info;";

// The daemon reached through the fake env: its answers by SQL, its openings
// failed with the errors the real client gives.
class DaemonIdentityTest : public ::testing::Test {
 protected:
  static Error WaitFailure() {
    return Error::Plain(
        "waiting for unix socket to be available: /var/zarvo/osquery.em: timed out after 10s");
  }
  static Error DeadDaemon() {
    return Error::Plain("opening socket transport: connect: Connection refused");
  }
  void Answer(const std::string& sql, osquery::QueryResponse response) {
    env_.osquery.answers[sql] = std::move(response);
  }
  int QueriesOf(const std::string& sql) {
    auto queries = env_.osquery.Queries();
    return static_cast<int>(std::count(queries.begin(), queries.end(), sql));
  }
  bool AllConnectionsClosed() { return env_.osquery.Openings() == env_.osquery.Closings(); }

  zarvo::testing::FakeEnv env_;
  std::ostringstream out_;
};

TEST_F(DaemonIdentityTest, ClientOpensOnTheSecondAttempt) {
  env_.osquery.AnswerRow("select 1;", {});
  env_.osquery.open_error = WaitFailure();
  env_.on_sleep = [&](int) { env_.osquery.open_error.reset(); };

  auto client = GetNewOsqueryClient(env_, out_);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE((*client)->Query("select 1;"));
  EXPECT_EQ(Lines(out_.str()),
            (std::vector<std::string>{kFailedAttempt + WaitFailure().Message(), kSucceeded}));
  EXPECT_EQ(env_.Sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
}

TEST_F(DaemonIdentityTest, ClientGivesUpAfterFourAttemptsWithTheLastError) {
  // Before the fourth attempt a dead daemon's socket appears, so the last
  // error differs from the first three.
  env_.osquery.open_error = WaitFailure();
  env_.on_sleep = [&](int pause) {
    if (pause == 3) env_.osquery.open_error = DeadDaemon();
  };

  auto client = GetNewOsqueryClient(env_, out_);
  ASSERT_FALSE(client);
  auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], kFailedAttempt + WaitFailure().Message());
  EXPECT_EQ(client.error().Message(), DeadDaemon().Message());
  EXPECT_EQ(lines[3], kFailedAttempt + client.error().Message());
  EXPECT_EQ(env_.Sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

TEST_F(DaemonIdentityTest, UUIDComesFromTheFirstRowAndTheClientIsClosed) {
  Answer(kUUIDQuery,
         {osquery::ExtensionStatus{0, "OK", 0}, {{{"uuid", "UUID-1"}}, {{"uuid", "UUID-2"}}}});
  auto uuid = GetUUID(env_, out_);
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, "UUID-1");
  EXPECT_EQ(Lines(out_.str()), std::vector<std::string>{kSucceeded});
  EXPECT_TRUE(env_.Sleeps().empty());
  EXPECT_EQ(env_.osquery.Openings(), 1);
  EXPECT_TRUE(AllConnectionsClosed());
}

TEST_F(DaemonIdentityTest, UUIDFailsAfterFiveAnswersThatNameNoHost) {
  struct Case {
    osquery::QueryResponse answer;
    const char* error;
  };
  const Case cases[] = {
      {{osquery::ExtensionStatus{1, "no such table: osquery_info", 0}, {}},
       "Zarvo Device Monitor returned error: no such table: osquery_info"},
      // Neither a status-0 answer without a row nor one without any status
      // names the host.
      {{osquery::ExtensionStatus{0, "OK", 0}, {}}, "Zarvo Device Monitor returned no rows"},
      {{std::nullopt, {{{"uuid", "unchecked"}}}}, "Zarvo Device Monitor returned no status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    zarvo::testing::FakeEnv env;
    env.osquery.answers[kUUIDQuery] = c.answer;

    auto uuid = GetUUID(env, out_);
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().Message(), c.error);
    EXPECT_EQ(env.osquery.Queries(), std::vector<std::string>(5, kUUIDQuery));
    EXPECT_EQ(env.Sleeps(), std::vector<std::chrono::milliseconds>(4, 1s));
    EXPECT_EQ(env.osquery.Closings(), env.osquery.Openings());
  }
}

TEST_F(DaemonIdentityTest, UUIDRetriesUntilTheDaemonAnswers) {
  Answer(kUUIDQuery, {osquery::ExtensionStatus{1, "not ready", 0}, {}});
  env_.on_sleep = [&](int) { env_.osquery.AnswerRow(kUUIDQuery, {{"uuid", "LATE"}}); };
  auto uuid = GetUUID(env_, out_);
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, "LATE");
  EXPECT_EQ(env_.Sleeps().size(), 1u);
}

TEST_F(DaemonIdentityTest, UUIDWithoutDaemonWrapsTheConnectionFailure) {
  // 5 attempts of 4 connection attempts each: 20 failure lines, 15 pauses
  // between connection attempts and 4 between the outer attempts.
  env_.osquery.open_error = WaitFailure();
  auto uuid = GetUUID(env_, out_);
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Message(),
            "Couldn't communicate with Zarvo Device Monitor: " + WaitFailure().Message());
  EXPECT_EQ(Lines(out_.str()),
            std::vector<std::string>(20, kFailedAttempt + WaitFailure().Message()));
  EXPECT_EQ(env_.Sleeps(), std::vector<std::chrono::milliseconds>(19, 1s));
  EXPECT_EQ(env_.osquery.Openings(), 20);
}

TEST_F(DaemonIdentityTest, UUIDQueryTransportFailureIsWrapped) {
  // No answer: the query fails as a transport error (a time-out) would.
  auto uuid = GetUUID(env_, out_);
  ASSERT_FALSE(uuid);
  EXPECT_TRUE(uuid.error().Message().starts_with(
      "Error when communicating with Zarvo Device Monitor: transport error in query: "))
      << uuid.error().Message();
  EXPECT_EQ(QueriesOf(kUUIDQuery), 5);
  EXPECT_TRUE(AllConnectionsClosed());
}

using DaemonIdentityDeathTest = DaemonIdentityTest;

TEST_F(DaemonIdentityDeathTest, DeprecatedUUIDEndsTheProcessWhenTheDaemonIsDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env_.osquery.open_error = WaitFailure();
  EXPECT_EXIT(GetUUIDDeprecated(env_, out_), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Couldn't communicate with "
              "Zarvo Device Monitor: waiting for unix socket to be available");
}

TEST_F(DaemonIdentityTest, DeprecatedUUIDReturnsTheIdentifier) {
  env_.osquery.AnswerRow(kUUIDQuery, {{"uuid", "U-9"}});
  EXPECT_EQ(GetUUIDDeprecated(env_, out_), "U-9");
}

// The shell stand-in installed in a private directory, as the agent runs it.
class HardwareUUIDTest : public ::testing::Test {
 protected:
  void SetUp() override { program_ = zarvo::testing::InstallStandin(dir_.path()); }

  void ScriptShell(const std::string& answer) {
    auto fixture = nlohmann::ordered_json::parse(R"({"shell": {"select uuid from system_info": )" +
                                                 answer + "}}");
    fixture["log"] = dir_.Join("log.jsonl");
    zarvo::testing::WriteFixture(program_ + ".fixture.json", fixture);
  }

  ShellRun Run(CommandMaker maker, std::chrono::milliseconds deadline = 10s) {
    return ShellRun{program_, dir_.Join("osquery.db"), deadline, std::move(maker)};
  }

  // Starts whatever it is given, without vetting.
  static Result<exec::Command> Unvetted(const Context& context, std::string_view path,
                                        std::vector<std::string> args) {
    return exec::Command(std::string(path), std::move(args), context);
  }

  // Vets the way the agent does, with this test's directory as the allowed one.
  CommandMaker VettedHere() {
    return [this](const Context& context, std::string_view path,
                  std::vector<std::string> args) -> Result<exec::Command> {
      const std::string allowed = dir_.path() + "/";
      auto vetted = checkExecPermissions(path, {allowed});
      if (!vetted) return Fail(vetted.error());
      return exec::Command(*vetted, std::move(args), context);
    };
  }

  std::vector<nlohmann::json> ShellRuns() {
    return zarvo::testing::LogLinesWith(dir_.Join("log.jsonl"), "mode", "shell");
  }

  zarvo::testing::TempDir dir_;
  std::string program_;
};

TEST_F(HardwareUUIDTest, ExactlyOneRowGivesItsUUID) {
  struct Case {
    const char* answer;
    const char* uuid;   // on success
    const char* error;  // nullptr = succeeds; a prefix otherwise
  };
  const Case cases[] = {
      {R"({"rows": [{"uuid": "ABC"}]})", "ABC", nullptr},
      {R"({"rows": [{"hostname": "h"}]})", "", nullptr},
      {R"({"rows": []})", nullptr, "invalid result set"},
      {R"({"rows": [{"uuid": "A"}, {"uuid": "B"}]})", nullptr, "invalid result set"},
      {R"({"stdout": "osquery> not json\n"})", nullptr, "could not parse JSON: "},
      {R"({"stdout": "{\"uuid\": \"ABC\"}"})", nullptr,
       "could not parse JSON: expected an array of objects with text values, found object"},
      {R"({"rows": [{"uuid": 5}]})", nullptr,
       "could not parse JSON: expected an array of objects with text values, found number"},
      {R"({"exit": 1, "stdout": "[{\"uuid\": \"ABC\"}]"})", nullptr,
       "unable to execute interactive osquery: exit status 1"},
  };
  for (const Case& c : cases) {
    ScriptShell(c.answer);
    auto uuid = getHardwareUUIDWith(ShellDatabase::kNone, Run(Unvetted));
    if (c.error == nullptr) {
      ASSERT_TRUE(uuid) << c.answer << ": " << uuid.error().Message();
      EXPECT_EQ(*uuid, c.uuid) << c.answer;
    } else {
      ASSERT_FALSE(uuid) << c.answer << " gave " << *uuid;
      EXPECT_TRUE(uuid.error().Message().starts_with(c.error))
          << c.answer << ": " << uuid.error().Message();
    }
  }
}

TEST_F(HardwareUUIDTest, ShellGetsExactlyTheSevenArgumentsOrTheDatabase) {
  ScriptShell(R"({"rows": [{"uuid": "ABC"}]})");
  ASSERT_TRUE(getHardwareUUIDWith(ShellDatabase::kNone, Run(Unvetted)));
  ASSERT_TRUE(getHardwareUUIDWith(ShellDatabase::kAgents, Run(Unvetted)));
  auto runs = ShellRuns();
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> common = {"--config_path",    "/dev/null",
                                           "--disable_events", "-S",
                                           "--json",           "select uuid from system_info"};
  auto without = common;
  without.push_back("--disable-database");
  auto with = common;
  with.insert(with.end(), {"--database_path", dir_.Join("osquery.db")});
  EXPECT_EQ(runs[0]["args"].get<std::vector<std::string>>(), without);
  EXPECT_EQ(runs[1]["args"].get<std::vector<std::string>>(), with);
}

TEST_F(HardwareUUIDTest, HangingShellIsKilledAtTheDeadline) {
  ScriptShell(R"({"hang": true})");
  auto start = Clock::now();
  auto uuid = getHardwareUUIDWith(ShellDatabase::kNone, Run(Unvetted, 300ms));
  auto took = Clock::now() - start;
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Message(), "unable to execute interactive osquery: signal: killed");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HardwareUUIDTest, ProgramThatFailsVettingIsNeverRun) {
  if (!zarvo::testing::RunningAsRoot()) GTEST_SKIP() << "ownership changes need root";
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* error;  // nullptr = runs
  };
  const Case cases[] = {
      {0755, 0, nullptr},
      {0775, 0, "unable to execute interactive osquery: file is writable by non-root"},
      {0757, 0, "unable to execute interactive osquery: file is writable by non-root"},
      {0755, 1000, "unable to execute interactive osquery: file isn't owned by root"},
  };
  ScriptShell(R"({"rows": [{"uuid": "ABC"}]})");
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(program_.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(program_.c_str(), c.mode), 0);
    std::filesystem::remove(dir_.Join("log.jsonl"));
    auto uuid = getHardwareUUIDWith(ShellDatabase::kNone, Run(VettedHere()));
    if (c.error == nullptr) {
      ASSERT_TRUE(uuid) << uuid.error().Message();
      EXPECT_EQ(*uuid, "ABC");
      EXPECT_EQ(ShellRuns().size(), 1u);
    } else {
      ASSERT_FALSE(uuid) << std::oct << c.mode;
      EXPECT_EQ(uuid.error().Message(), c.error);
      EXPECT_TRUE(ShellRuns().empty());
    }
  }
}

}  // namespace
}  // namespace zarvo::helpers
