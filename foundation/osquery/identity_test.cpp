#include "foundation/osquery/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "foundation/exec/vetting.h"
#include "foundation/osquery/shell.h"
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

// Records the pauses asked for instead of sleeping; `on_pause` runs at each,
// with its 1-based number, so that a test can change the world in between.
class PauseRecorder {
 public:
  std::function<void(int)> on_pause = [](int) {};
  std::vector<std::chrono::milliseconds> pauses;

  SleepFunc Func() {
    return [this](std::chrono::milliseconds duration) {
      pauses.push_back(duration);
      on_pause(static_cast<int>(pauses.size()));
    };
  }
};

class DaemonIdentityTest : public zarvo::testing::StandinDaemonTest {
 protected:
  DaemonAccess Access(std::chrono::milliseconds open_timeout = 250ms) {
    return DaemonAccess{socket_, open_timeout, pauses_.Func(), &out_};
  }
  std::string WaitFailure(std::chrono::milliseconds timeout) const {
    return "waiting for unix socket to be available: " + socket_ + ": timed out after " +
           osquery::DurationText(timeout);
  }

  PauseRecorder pauses_;
  std::ostringstream out_;
};

const std::string kFailedAttempt = "Attempt to get new osquery client did not succeed ";
const std::string kSucceeded = "Succeeded in creating a new osquery client";

TEST_F(DaemonIdentityTest, ClientOpensOnTheSecondAttempt) {
  Script(R"({"queries": {"select 1;": {"rows": []}}})");
  pauses_.on_pause = [&](int) { ASSERT_TRUE(daemon_.Start()); };

  auto client = getNewOsqueryClientWith(Access());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE((*client)->Query("select 1;"));
  EXPECT_EQ(Lines(out_.str()),
            (std::vector<std::string>{kFailedAttempt + WaitFailure(250ms), kSucceeded}));
  EXPECT_EQ(pauses_.pauses, (std::vector<std::chrono::milliseconds>{1s}));
}

TEST_F(DaemonIdentityTest, ClientGivesUpAfterFourAttemptsWithTheLastError) {
  // Before the fourth attempt a dead daemon's socket appears, so the last
  // error differs from the first three.
  Script("{}");
  pauses_.on_pause = [&](int pause) {
    if (pause != 3) return;
    ASSERT_TRUE(daemon_.Start());
    daemon_.Kill();
  };

  auto client = getNewOsqueryClientWith(Access());
  ASSERT_FALSE(client);
  auto lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], kFailedAttempt + WaitFailure(250ms));
  EXPECT_TRUE(client.error().Message().starts_with("opening socket transport: "))
      << client.error().Message();
  EXPECT_EQ(lines[3], kFailedAttempt + client.error().Message());
  EXPECT_EQ(pauses_.pauses, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

TEST_F(DaemonIdentityTest, UUIDComesFromTheFirstRowAndTheClientIsClosed) {
  Script(R"({"queries": {"select uuid from osquery_info;":
                           {"rows": [{"uuid": "UUID-1"}, {"uuid": "UUID-2"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  auto uuid = getUUIDWith(Access());
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, "UUID-1");
  EXPECT_EQ(Lines(out_.str()), std::vector<std::string>{kSucceeded});
  EXPECT_TRUE(pauses_.pauses.empty());
  EXPECT_TRUE(AllConnectionsClosed());
}

TEST_F(DaemonIdentityTest, UUIDFailsAfterFiveAnswersThatNameNoHost) {
  struct Case {
    const char* answer;
    const char* error;
  };
  const Case cases[] = {
      {R"({"status": {"code": 1, "message": "no such table: osquery_info"}})",
       "Zarvo Device Monitor returned error: no such table: osquery_info"},
      // Neither a status-0 answer without a row nor one without any status
      // names the host.
      {R"({"rows": []})", "Zarvo Device Monitor returned no rows"},
      {R"({"status": null, "rows": [{"uuid": "unchecked"}]})",
       "Zarvo Device Monitor returned no status"},
  };
  ASSERT_TRUE(daemon_.Start());
  for (const Case& c : cases) {
    // The log is kept across cases: a late line of the previous case must
    // not land in a fresh file and unbalance the connection count.
    size_t queries_before = zarvo::testing::LogLinesWith(log_, "call", "query").size();
    pauses_.pauses.clear();
    Script(std::string(R"({"queries": {"select uuid from osquery_info;": )") + c.answer + "}}");

    auto uuid = getUUIDWith(Access());
    ASSERT_FALSE(uuid) << c.answer;
    EXPECT_EQ(uuid.error().Message(), c.error);
    EXPECT_EQ(zarvo::testing::LogLinesWith(log_, "call", "query").size() - queries_before, 5u)
        << c.answer;
    EXPECT_EQ(pauses_.pauses, std::vector<std::chrono::milliseconds>(4, 1s)) << c.answer;
    EXPECT_TRUE(AllConnectionsClosed()) << c.answer;
  }
}

TEST_F(DaemonIdentityTest, UUIDRetriesUntilTheDaemonAnswers) {
  Script(R"({"queries": {"select uuid from osquery_info;":
                           {"status": {"code": 1, "message": "not ready"}}}})");
  pauses_.on_pause = [&](int) {
    Script(R"({"queries": {"select uuid from osquery_info;": {"rows": [{"uuid": "LATE"}]}}})");
  };
  ASSERT_TRUE(daemon_.Start());
  auto uuid = getUUIDWith(Access());
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, "LATE");
  EXPECT_EQ(pauses_.pauses.size(), 1u);
}

TEST_F(DaemonIdentityTest, UUIDWithoutDaemonWrapsTheConnectionFailure) {
  // 5 attempts of 4 connection attempts each: 20 failure lines, 15 pauses
  // between connection attempts and 4 between the outer attempts.
  auto uuid = getUUIDWith(Access(1ms));
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Message(),
            "Couldn't communicate with Zarvo Device Monitor: " + WaitFailure(1ms));
  EXPECT_EQ(Lines(out_.str()), std::vector<std::string>(20, kFailedAttempt + WaitFailure(1ms)));
  EXPECT_EQ(pauses_.pauses, std::vector<std::chrono::milliseconds>(19, 1s));
}

TEST_F(DaemonIdentityTest, UUIDQueryTransportFailureIsWrapped) {
  Script(R"({"queries": {"select uuid from osquery_info;": {"delay_ms": 400, "rows": []}}})");
  ASSERT_TRUE(daemon_.Start());
  auto uuid = getUUIDWith(Access(250ms));
  ASSERT_FALSE(uuid);
  EXPECT_TRUE(uuid.error().Message().starts_with(
      "Error when communicating with Zarvo Device Monitor: transport error in query: "))
      << uuid.error().Message();
  EXPECT_TRUE(AllConnectionsClosed());
}

using DaemonIdentityDeathTest = DaemonIdentityTest;

TEST_F(DaemonIdentityDeathTest, DeprecatedUUIDEndsTheProcessWhenTheDaemonIsDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(getUUIDDeprecatedWith(Access(1ms)), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Couldn't communicate with "
              "Zarvo Device Monitor: waiting for unix socket to be available");
}

TEST_F(DaemonIdentityTest, DeprecatedUUIDReturnsTheIdentifier) {
  Script(R"({"queries": {"select uuid from osquery_info;": {"rows": [{"uuid": "U-9"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  EXPECT_EQ(getUUIDDeprecatedWith(Access()), "U-9");
}

// The shell run through the fake env, its places in a private directory:
// the env answers for the program, except where a test is about the real
// one (the stand-in installed at the env's osqueryd).
class HardwareUUIDTest : public ::testing::Test {
 protected:
  // The program's standard output, or its failure.
  void Answer(Result<std::string> output) {
    env_.run_program = [output](const exec::Command&) { return output; };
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

  zarvo::testing::TempDir dir_;
  zarvo::testing::FakeEnv env_{dir_.path()};
};

TEST_F(HardwareUUIDTest, ExactlyOneRowGivesItsUUID) {
  struct Case {
    const char* output;     // the shell's standard output, when it succeeds
    const char* run_error;  // nullptr = the run succeeds
    const char* uuid;       // on success
    const char* error;      // nullptr = succeeds; a prefix otherwise
  };
  const Case cases[] = {
      {R"([{"uuid": "ABC"}])", nullptr, "ABC", nullptr},
      {R"([{"hostname": "h"}])", nullptr, "", nullptr},
      {"[]", nullptr, nullptr, "invalid result set"},
      {R"([{"uuid": "A"}, {"uuid": "B"}])", nullptr, nullptr, "invalid result set"},
      {"osquery> not json\n", nullptr, nullptr, "could not parse JSON: "},
      {R"({"uuid": "ABC"})", nullptr, nullptr,
       "could not parse JSON: expected an array of objects with text values, found object"},
      {R"([{"uuid": 5}])", nullptr, nullptr,
       "could not parse JSON: expected an array of objects with text values, found number"},
      {"", "exit status 1", nullptr, "unable to execute interactive osquery: exit status 1"},
  };
  for (const Case& c : cases) {
    const std::string name = c.run_error ? c.run_error : c.output;
    if (c.run_error) {
      Answer(Fail(Error::Plain(c.run_error)));
    } else {
      Answer(std::string(c.output));
    }
    auto uuid = GetHardwareUUID(env_, ShellDatabase::kNone, kShellRunDeadline, Unvetted);
    if (c.error == nullptr) {
      ASSERT_TRUE(uuid) << name << ": " << uuid.error().Message();
      EXPECT_EQ(*uuid, c.uuid) << name;
    } else {
      ASSERT_FALSE(uuid) << name << " gave " << *uuid;
      EXPECT_TRUE(uuid.error().Message().starts_with(c.error))
          << name << ": " << uuid.error().Message();
    }
  }
}

TEST_F(HardwareUUIDTest, ShellGetsExactlyTheSevenArgumentsOrTheDatabase) {
  Answer(std::string(R"([{"uuid": "ABC"}])"));
  ASSERT_TRUE(GetHardwareUUID(env_, ShellDatabase::kNone, kShellRunDeadline, Unvetted));
  ASSERT_TRUE(GetHardwareUUID(env_, ShellDatabase::kAgents, kShellRunDeadline, Unvetted));
  const std::string common = env_.places.osqueryd +
                             " --config_path /dev/null --disable_events -S --json"
                             " select uuid from system_info";
  EXPECT_EQ(env_.Commands(),
            (std::vector<std::string>{common + " --disable-database",
                                      common + " --database_path " + dir_.Join("osquery.db")}));
}

TEST_F(HardwareUUIDTest, HangingShellIsKilledAtTheDeadline) {
  // The real program, run as the env runs it, so that the deadline's kill is real.
  const std::string program = zarvo::testing::InstallStandin(dir_.path());
  ASSERT_EQ(program, env_.places.osqueryd);
  auto fixture = nlohmann::ordered_json::parse(
      R"({"shell": {"select uuid from system_info": {"hang": true}}})");
  zarvo::testing::WriteFixture(program + ".fixture.json", fixture);
  env_.run_program = [](const exec::Command& command) {
    exec::Command run = command;
    return run.Output();
  };
  auto start = Clock::now();
  auto uuid = GetHardwareUUID(env_, ShellDatabase::kNone, 300ms, Unvetted);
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
  const std::string program = dir_.Write("osqueryd", "#!/bin/sh\n", 0755);
  ASSERT_EQ(program, env_.places.osqueryd);
  Answer(std::string(R"([{"uuid": "ABC"}])"));
  size_t runs = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(program.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);
    auto uuid = GetHardwareUUID(env_, ShellDatabase::kNone, kShellRunDeadline, VettedHere());
    if (c.error == nullptr) {
      ASSERT_TRUE(uuid) << uuid.error().Message();
      EXPECT_EQ(*uuid, "ABC");
      EXPECT_EQ(env_.Commands().size(), ++runs);
    } else {
      ASSERT_FALSE(uuid) << std::oct << c.mode;
      EXPECT_EQ(uuid.error().Message(), c.error);
      EXPECT_EQ(env_.Commands().size(), runs);
    }
  }
}

}  // namespace
}  // namespace zarvo::helpers
