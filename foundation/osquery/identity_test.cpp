/*
 * Tests both ways of identifying a device without a real osquery: the host identifier asked of the
 * daemon, and the hardware UUID printed by a one-shot shell run. A fake env supplies daemon
 * answers, opening errors and program output, and records openings, queries, pauses and commands
 * for the tests to count. Pauses are recorded, and a hook that runs at each of them lets a test
 * change the daemon's state between two attempts. The deadline test is the exception that starts a
 * real process, since a kill can't be shown with a prepared answer.
 */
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
#include "foundation/osquery/shell.h"
#include "tests/standins/osqueryd/standin_harness.h"
#include "tests/support/fake_env.h"

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits printed output into its lines.
std::vector<std::string> Lines(const std::string& text) {
  // A final newline adds no empty entry: "a\nb\n" gives two lines, so the expected lists hold just
  // the printed lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ends in a space because the tests append the opening error's message to it.
const std::string kFailedAttempt = "Attempt to get new osquery client did not succeed ";
const std::string kSucceeded = "Succeeded in creating a new osquery client";
const std::string kUUIDQuery = "select uuid from osquery_info;";

// The daemon reached through the fake env: its answers by SQL, its openings
// failed with the errors the real client gives.
class DaemonIdentityTest : public ::testing::Test {
 protected:
  // The two opening errors differ in text, so a test can tell which attempt's error was reported.
  static Error WaitFailure() {
    return Error::Plain(
        "waiting for unix socket to be available: /var/zarvo/osquery.em: timed out after 10s");
  }
  static Error DeadDaemon() {
    return Error::Plain("opening socket transport: connect: Connection refused");
  }
  // Answers are found by the SQL text, so it has to match the query that the code sends character
  // for character.
  void Answer(const std::string& sql, osquery::QueryResponse response) {
    env_.osquery.answers[sql] = std::move(response);
  }
  int QueriesOf(const std::string& sql) {
    auto queries = env_.osquery.Queries();
    return static_cast<int>(std::count(queries.begin(), queries.end(), sql));
  }
  // Compares counts, so it also holds when nothing was opened; tests that need an opening check
  // that separately.
  bool AllConnectionsClosed() { return env_.osquery.Openings() == env_.osquery.Closings(); }

  zarvo::testing::FakeEnv env_;
  std::ostringstream out_;
};

TEST_F(DaemonIdentityTest, ClientOpensOnTheSecondAttempt) {
  env_.osquery.AnswerRow("select 1;", {});
  env_.osquery.open_error = WaitFailure();
  // The error is lifted during the first pause, so the first attempt fails and the second
  // succeeds.
  env_.on_sleep = [&](int) { env_.osquery.open_error.reset(); };

  auto client = GetNewOsqueryClient(env_, out_);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE((*client)->Query("select 1;"));
  EXPECT_EQ(Lines(out_.str()),
            (std::vector<std::string>{kFailedAttempt + WaitFailure().Message(), kSucceeded}));
  // One pause for two attempts: nothing is waited for after a success.
  EXPECT_EQ(env_.Sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
}

TEST_F(DaemonIdentityTest, ClientGivesUpAfterFourAttemptsWithTheLastError) {
  // Before the fourth attempt a dead daemon's socket appears, so the last
  // error differs from the first three.
  env_.osquery.open_error = WaitFailure();
  // Pauses are numbered from 1, so the third one lies between the third and the fourth attempt.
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
  // Four attempts have three pauses between them; the last failure is returned without a further
  // wait.
  EXPECT_EQ(env_.Sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

TEST_F(DaemonIdentityTest, UUIDComesFromTheFirstRowAndTheClientIsClosed) {
  // Two rows are given on purpose: the daemon path takes the first one, whereas the shell path
  // tested below refuses more than one.
  Answer(kUUIDQuery,
         {osquery::ExtensionStatus{0, "OK", 0}, {{{"uuid", "UUID-1"}}, {{"uuid", "UUID-2"}}}});
  auto uuid = GetUUID(env_, out_);
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, "UUID-1");
  EXPECT_EQ(Lines(out_.str()), std::vector<std::string>{kSucceeded});
  EXPECT_TRUE(env_.Sleeps().empty());
  EXPECT_EQ(env_.osquery.Openings(), 1);
  // A client opened with any other trust could take the identifier from a daemon that does not run
  // as root.
  EXPECT_EQ(env_.osquery.Trusts(), std::vector{osquery::SocketTrust::kRootOnly});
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
    // A new env for each case keeps the counts below from adding up across cases.
    zarvo::testing::FakeEnv env;
    env.osquery.answers[kUUIDQuery] = c.answer;

    auto uuid = GetUUID(env, out_);
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().Message(), c.error);
    EXPECT_EQ(env.osquery.Queries(), std::vector<std::string>(5, kUUIDQuery));
    // Opening works at the first try here, so the four pauses are those between the five outer
    // attempts.
    EXPECT_EQ(env.Sleeps(), std::vector<std::chrono::milliseconds>(4, 1s));
    EXPECT_EQ(env.osquery.Closings(), env.osquery.Openings());
  }
}

TEST_F(DaemonIdentityTest, UUIDRetriesUntilTheDaemonAnswers) {
  Answer(kUUIDQuery, {osquery::ExtensionStatus{1, "not ready", 0}, {}});
  // The first pause replaces the failing status with a row, so the second attempt succeeds. An
  // error status is therefore retried like a failed connection.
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
  // Each failed opening printed one line, so this count matches the 20 lines above.
  EXPECT_EQ(env_.osquery.Openings(), 20);
}

TEST_F(DaemonIdentityTest, UUIDQueryTransportFailureIsWrapped) {
  // No answer: the query fails as a transport error (a time-out) would.
  auto uuid = GetUUID(env_, out_);
  ASSERT_FALSE(uuid);
  EXPECT_TRUE(uuid.error().Message().starts_with(
      "Error when communicating with Zarvo Device Monitor: transport error in query: "))
      << uuid.error().Message();
  // A failed query uses up one of the five outer attempts, and the next attempt opens a new
  // client.
  EXPECT_EQ(QueriesOf(kUUIDQuery), 5);
  // The connection has to be closed after a failed query as well as after an answer.
  EXPECT_TRUE(AllConnectionsClosed());
}

using DaemonIdentityDeathTest = DaemonIdentityTest;

TEST_F(DaemonIdentityDeathTest, DeprecatedUUIDEndsTheProcessWhenTheDaemonIsDown) {
  // This style runs the test anew in a fresh process instead of continuing in a plain fork, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env_.osquery.open_error = WaitFailure();
  // The pattern is matched against the child's standard error. The lines for failed attempts go to
  // the string stream, so the dated fatal message can be expected at the very start.
  EXPECT_EXIT(GetUUIDDeprecated(env_, out_), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Couldn't communicate with "
              "Zarvo Device Monitor: waiting for unix socket to be available");
}

TEST_F(DaemonIdentityTest, DeprecatedUUIDReturnsTheIdentifier) {
  env_.osquery.AnswerRow(kUUIDQuery, {{"uuid", "U-9"}});
  EXPECT_EQ(GetUUIDDeprecated(env_, out_), "U-9");
}

// The shell run through the fake env, its places in a private directory:
// the env answers for the program, except where a test is about the real
// one (the stand-in installed at the env's osqueryd).
class HardwareUUIDTest : public ::testing::Test {
 protected:
  // The program's standard output, or its failure.
  void Answer(Result<std::string> output) {
    // The output is captured by value, so every run gets the same answer and the caller's argument
    // need not outlive this call.
    env_.run_program = [output](const exec::Command&) { return output; };
  }

  // Starts whatever it is given, without vetting.
  static Result<exec::Command> Unvetted(const Context& context, std::string_view path,
                                        std::vector<std::string> args) {
    return exec::Command(std::string(path), std::move(args), context);
  }

  // Vets the way the agent does, with this test's directory as the allowed one.
  CommandMaker VettedHere() {
    // Captures this fixture, so the maker must not be used after the test object is gone. A failed
    // check returns its error before any command is built.
    return [this](const Context& context, std::string_view path,
                  std::vector<std::string> args) -> Result<exec::Command> {
      const std::string allowed = dir_.path() + "/";
      auto vetted = checkExecPermissions(path, {allowed});
      if (!vetted) return Fail(vetted.error());
      // Runs the path that the check returned, not the one passed in, so that what was checked is
      // what gets started.
      return exec::Command(*vetted, std::move(args), context);
    };
  }

  // Has to be declared before the env, which is built from its path; members are initialised in
  // the order of their declaration.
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
  // One row without a uuid succeeds with an empty string, while none or two are refused. Valid
  // JSON of another shape gets the same prefix as text that is not JSON, followed by what was
  // found instead.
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
    // The failing run has an empty output, so its error serves as the label in messages.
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
  // The SQL is a single argument although it shows as several words in the joined command line.
  // Without a database the last argument turns it off; with the agent's database, an option and
  // its path take that place.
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
  // The hook receives a const command and therefore runs a copy, which carries the same context
  // and so the same deadline.
  env_.run_program = [](const exec::Command& command) {
    exec::Command run = command;
    return run.Output();
  };
  auto start = Clock::now();
  auto uuid = GetHardwareUUID(env_, ShellDatabase::kNone, 300ms, Unvetted);
  auto took = Clock::now() - start;
  ASSERT_FALSE(uuid);
  // The text shows that the process ended by the kill and not by an exit of its own.
  EXPECT_EQ(uuid.error().Message(), "unable to execute interactive osquery: signal: killed");
  EXPECT_GE(took, 300ms);
  // The upper bound is generous for slow machines, yet still shows that the call does not wait for
  // the hanging program.
  EXPECT_LT(took, 5s);
}

TEST_F(HardwareUUIDTest, ProgramThatFailsVettingIsNeverRun) {
  if (!zarvo::testing::RunningAsRoot()) GTEST_SKIP() << "ownership changes need root";
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* error;  // nullptr = runs
  };
  // The group is root in every case, and a file writable by its group is refused all the same. The
  // last case has a harmless mode, so the owner alone decides.
  const Case cases[] = {
      {0755, 0, nullptr},
      {0775, 0, "unable to execute interactive osquery: file is writable by non-root"},
      {0757, 0, "unable to execute interactive osquery: file is writable by non-root"},
      {0755, 1000, "unable to execute interactive osquery: file isn't owned by root"},
  };
  // The content does not matter, because the env's prepared answer stands in for running it; what
  // the vetting looks at is the file's mode and owner.
  const std::string program = dir_.Write("osqueryd", "#!/bin/sh\n", 0755);
  ASSERT_EQ(program, env_.places.osqueryd);
  Answer(std::string(R"([{"uuid": "ABC"}])"));
  // Counts the runs expected so far, as the env's list of commands grows across the cases.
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
      // The count must stay where it was: a refused program is not even handed to the env to run.
      EXPECT_EQ(env_.Commands().size(), runs);
    }
  }
}

}  // namespace
}  // namespace zarvo::helpers
