/*
 * Tests the doctor at two levels. DoctorTest feeds runCheckups a scripted table, so headings,
 * verdicts and advice can be compared as exact text, in colour and plain. DoctorCommandTest builds
 * on it and calls RunDoctor over the real table with a faked healthy installation; its tests break
 * one part and watch which checkups run, when the service is restarted and how the output ends.
 * Both fixtures collect output in the same stream, and Init chooses the colour mode: false gives
 * colours, true plain text.
 */
#include "cli/doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/output.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace zarvo::cli::doctor {
namespace {

// A doctor whose table is a scripted list of checkups, over a fake env
// whose osquery daemon names the host "HOST-1".
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.osquery.AnswerRow("select uuid from osquery_info;", {{"uuid", "HOST-1"}});
  }
  // Init's setting belongs to the process and not to the fixture, so a test that chose plain text
  // must not leave it to the next one.
  void TearDown() override { Init(false); }

  // Eight checkups named C1..C8; `fails[round][i]` makes checkup i fail in
  // that round (rounds counted by the runs of C1).
  std::vector<CheckupEntry> Table(std::vector<std::vector<int>> fails) {
    std::vector<CheckupEntry> table;
    for (int i = 1; i <= 8; ++i) {
      table.push_back({"C" + std::to_string(i), [this, i, fails] {
                         if (i == 1) ++round;
                         runs.push_back(i);
                         out << "finding " << i << "\n";
                         // The last list serves for later rounds too: with one list, rounds 1 and
                         // 2 both give index 0; with two lists, round 3 gives min(2, 1) = 1.
                         // `fails` must hold at least one list, since size() - 1 would wrap on an
                         // empty one.
                         const auto& failing = fails[std::min<size_t>(round - 1, fails.size() - 1)];
                         if (std::find(failing.begin(), failing.end(), i) != failing.end()) {
                           return Failed("advice " + std::to_string(i));
                         }
                         return Passed();
                       }});
    }
    return table;
  }

  std::ostringstream out;
  Findings findings{out};
  testing::TempDir dir;
  // Takes its root from `dir`, which must be declared first, as members are built in declaration
  // order.
  testing::FakeEnv env{dir.path()};
  testing::RecordingReporter reporter;
  std::vector<int> runs;
  int round = 0;
};

// The plain text of checkups `from` to `to`, both included, when all pass. For from = to = 1 it is
// the heading, "finding 1", the verdict and a blank line.
std::string PassingRoundPlain(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += "Running checkup: C" + std::to_string(i) + "\nfinding " + std::to_string(i) +
            "\n\u2714 Checkup passed!\n\n";
  }
  return text;
}

// C2 fails in a round that stops there, so C3 to C8 leave no trace and the text ends at the advice
// without a blank line. The first heading's line feed sits before the colour reset, hence the
// reset followed by a second line feed.
TEST_F(DoctorTest, RoundInColourMode) {
  Init(false);
  auto table = Table({{2}});
  EXPECT_FALSE(runCheckups(table, CheckupRound::kStopAtFirstFailure, env, findings));
  EXPECT_EQ(out.str(),
            "\x1b[94mRunning checkups for machine: HOST-1...\n\x1b[0m\n"
            "\x1b[94mRunning checkup:\x1b[0m \x1b[1mC1\x1b[0m\n"
            "finding 1\n"
            "\x1b[92m\u2714 Checkup passed!\x1b[0m\n"
            "\n"
            "\x1b[94mRunning checkup:\x1b[0m \x1b[1mC2\x1b[0m\n"
            "finding 2\n"
            "\x1b[31m\u2717 Checkup failed. See above for what went wrong.\x1b[0m\n"
            "\x1b[95madvice 2\x1b[0m\n");
}

TEST_F(DoctorTest, UuidFailureChangesOnlyTheHeading) {
  env.osquery.open_error = Error::Plain("refused");
  Init(false);
  EXPECT_TRUE(runCheckups(Table({{}}), CheckupRound::kRunAll, env, findings));
  EXPECT_TRUE(out.str().starts_with(
      "\x1b[93mFailed to get UUID: Couldn't communicate with Zarvo Device Monitor: refused. "
      "Continuing with checkups...\n\x1b[0m\n\x1b[94mRunning checkup:"));
  EXPECT_EQ(runs.size(), 8u);
  Init(true);
  out.str("");
  runs.clear();
  // `round` was not reset, so this table runs as round 2; its single empty list still applies and
  // nothing fails.
  EXPECT_TRUE(runCheckups(Table({{}}), CheckupRound::kRunAll, env, findings));
  EXPECT_EQ(out.str(),
            "Failed to get UUID: Couldn't communicate with Zarvo Device Monitor: refused. "
            "Continuing with checkups...\n\n" +
                PassingRoundPlain(1, 8));
}

// A failure without advice prints an empty line in its place, and the usual blank line follows, so
// the text ends in two.
TEST_F(DoctorTest, EmptyAdviceStillGivesItsLine) {
  Init(true);
  std::vector<CheckupEntry> table = {{"Only", [] { return Failed(""); }}};
  EXPECT_FALSE(runCheckups(table, CheckupRound::kRunAll, env, findings));
  EXPECT_EQ(out.str(),
            "Running checkups for machine: HOST-1...\n\n"
            "Running checkup: Only\n"
            "\u2717 Checkup failed. See above for what went wrong.\n"
            "\n"
            "\n");
}

// One body that answers the service's three requests as a healthy service
// does: "/" (body not read), "/target" and "/doctor" (each decoder reads
// only its own fields).
std::string HealthyAnswer(const std::string& target) {
  return R"({"target":")" + target +
         R"(","isEnrolled":true,"domainName":"example.com","userEmail":"o@example.com"})";
}

// The whole command over the real table, with every checkup's outside
// effects substituted by a healthy installation; tests then break one part.
class DoctorCommandTest : public DoctorTest {
 protected:
  void SetUp() override {
    DoctorTest::SetUp();
    Init(true);
    dir.Write("zarvo-cli", "");  // the agent directory is the env's root
    dir.Write("log/osqueryd.results.log", "{}");
    env.config = helpers::ConfigResult{};
    env.config->path = "/etc/zarvo.conf";
    env.config->config.AgentKey = "KEY-ABCDE";
    env.config->config.OwnerEmail = "o@example.com";
    env.pinned_client = [this] { return http.ClientResult(); };
    http.answers = {{200, HealthyAnswer("2.18.0")}};
    env.osquery.AnswerRow("select node_key from osquery_info;", {{"node_key", "NK-12345"}});
    // The target lookup's osquery shell (a program that passes the vetting)
    // names the hardware; the service commands are recorded with the time
    // they ran at.
    env.places.osqueryd = "/bin/true";
    // Stands in for two kinds of program: the osquery shell, known by its path, answers with a
    // hardware row, and what remains is taken as a service command and kept with the env's time.
    env.run_program = [this](const exec::Command& command) -> Result<std::string> {
      if (command.Path() == "/bin/true") return std::string(R"([{"uuid":"HW-1"}])");
      service_runs.push_back({command.Args(), env.SteadyNow()});
      // Runs after the command is recorded and before it is reported as successful, so a test can
      // change the installation in the middle of a restart.
      if (on_service_run) on_service_run(command.Args());
      return std::string();
    };
  }
  bool Run() { return RunDoctor(env, reporter, required_files, "2.18.0", "prod", out); }
  // The headings of the checkups in the order they ran.
  std::vector<std::string> Headings() {
    std::vector<std::string> names;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      // "Running checkup: " is 17 characters long, so "Running checkup: Check logs" gives "Check
      // logs". In colour the line begins with an escape sequence, so this works for plain output
      // only; "Running checkups for machine" has an "s" where the colon is wanted and is skipped.
      if (line.starts_with("Running checkup: ")) names.push_back(line.substr(17));
    }
    return names;
  }

  struct ServiceRun {
    std::vector<std::string> args;
    std::chrono::steady_clock::time_point at;
  };
  testing::FakeHttp http;
  std::shared_ptr<RequiredFileSet> required_files =
      std::make_shared<RequiredFileSet>(RequiredFileSet{"zarvo-cli"});
  std::vector<ServiceRun> service_runs;
  std::function<void(const std::vector<std::string>&)> on_service_run;
  const std::vector<std::string> all_eight = {
      "Check platform", "Directory contents", "Check config file", "Check communication with Zarvo",
      "Check version",  "Check logs",         "Check node key",    "Check Zarvo endpoint metadata"};
};

TEST_F(DoctorCommandTest, HealthyInstallationPassesInOneRound) {
  EXPECT_TRUE(Run());
  EXPECT_EQ(reporter.Messages(), (std::vector<std::string>{"Running zarvo-cli doctor"}));
  EXPECT_EQ(Headings(), all_eight);
  EXPECT_EQ(out.str().find("Stopping"), std::string::npos);
  EXPECT_TRUE(service_runs.empty());
  EXPECT_TRUE(env.Sleeps().empty());
  EXPECT_TRUE(
      out.str().ends_with("\u2714 Checkup passed!\n\n"
                          "All checkups passed! Your Zarvo should be good to go.\n"))
      << out.str();

  Init(false);
  out.str("");
  // An empty set leaves the directory checkup nothing to look for, which still counts as passed.
  required_files = std::make_shared<RequiredFileSet>();
  EXPECT_TRUE(Run());
  EXPECT_TRUE(out.str().ends_with(
      "\x1b[1;92mAll checkups passed! Your Zarvo should be good to go.\x1b[0m\n"));
}

TEST_F(DoctorCommandTest, ThirdCheckupFailingFirstRestartsOnceThenRunsAllEight) {
  // A missing agent key, cured by the restart.
  env.config->config.AgentKey = "";
  on_service_run = [this](const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "start") != args.end()) {
      env.config->config.AgentKey = "KEY-ABCDE";
    }
  };
  EXPECT_TRUE(Run());
  // Three headings from the stopped round and eight from the full one, eleven in all.
  std::vector<std::string> want = {all_eight[0], all_eight[1], all_eight[2]};
  want.insert(want.end(), all_eight.begin(), all_eight.end());
  EXPECT_EQ(Headings(), want);
  const std::string restart =
      "ERROR: Missing required config values: [AGENT_KEY]\n"
      "\u2717 Checkup failed. See above for what went wrong.\n" +
      adviceRegistrationKey() +
      "\n"
      "Discovered an error running initial round of checkups. Restarting Zarvo Device Monitor "
      "and trying again, as this often resolves issues...\n"
      "Stopping Zarvo Device Monitor...\n"
      "Stopped Zarvo Device Monitor\n"
      "Starting Zarvo Device Monitor...\n"
      "Started Zarvo Device Monitor\n"
      "Agent restarted.\n"
      "Running checkups for machine: HOST-1...\n\n"
      "Running checkup: Check platform\n"
      "SUCCESS: Platform: Linux\n"
      "\u2714 Checkup passed!\n\n"
      // The first round found the required file, so the second looks for nothing.
      "Running checkup: Directory contents\n"
      "\u2714 Checkup passed!\n\n";
  EXPECT_NE(out.str().find(restart), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with("All checkups passed! Your Zarvo should be good to go.\n"));
  // Stop, a pause, start, a pause: the service commands ran 3 s apart and
  // the second round began 3 s after the start.
  ASSERT_EQ(service_runs.size(), 2u);
  EXPECT_THAT(service_runs[0].args, ::testing::Contains("stop"));
  EXPECT_THAT(service_runs[1].args, ::testing::Contains("start"));
  EXPECT_EQ(service_runs[1].at - service_runs[0].at, kRestartPause);
  EXPECT_EQ(env.Sleeps(), (std::vector<std::chrono::milliseconds>{kRestartPause, kRestartPause}));
  // One doctor message covers both rounds; the other two come from the Stop and Start that the
  // command calls.
  EXPECT_EQ(reporter.Messages(),
            (std::vector<std::string>{"Running zarvo-cli doctor", "Running zarvo-cli stop",
                                      "Running zarvo-cli start"}));
}

TEST_F(DoctorCommandTest, SecondRoundFailureDoesNotStopTheRound) {
  // The service names 2.19.0 as the target while Run passes 2.18.0 as the build's version, and a
  // restart changes neither.
  http.answers = {{200, HealthyAnswer("2.19.0")}};  // the fifth checkup fails in both rounds
  EXPECT_FALSE(Run());
  std::vector<std::string> want(all_eight.begin(), all_eight.begin() + 5);
  want.insert(want.end(), all_eight.begin(), all_eight.end());
  EXPECT_EQ(Headings(), want);
  std::string text = out.str();
  // The first and the last place are the same, so the word occurs once: a second failing round
  // brings no second restart.
  EXPECT_EQ(text.find("Stopping"), text.rfind("Stopping"));
  EXPECT_EQ(service_runs.size(), 2u);
  // The last checkup passes, yet the closing words report issues, because the failure of the fifth
  // is remembered to the end of the round.
  EXPECT_TRUE(
      text.ends_with("SUCCESS: Agent is enrolled.\n"
                     "INFO: Domain name: example.com\n"
                     "INFO: User email: o@example.com\n"
                     "\u2714 Checkup passed!\n\n"
                     "zarvo-cli doctor may have found some issues; see above for more "
                     "details.\n"))
      << text;

  Init(false);
  out.str("");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(out.str().ends_with(
      "\x1b[1;31mzarvo-cli doctor may have found some issues; see above for more details."
      "\x1b[0m\n"));
}

}  // namespace
}  // namespace zarvo::cli::doctor
