#include "cli/doctor/doctor.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/output.h"
#include "tests/support/temp_dir.h"

namespace zarvo::cli::doctor {
namespace {

// A doctor whose table is a scripted list of checkups and whose outside
// effects are recorded in one event log, interleaved with the output.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.uuid = [this]() -> Result<std::string> { return uuid; };
    deps.stop_service = [this] { out << "<stop>\n"; };
    deps.start_service = [this] { out << "<start>\n"; };
    deps.sleep = [this](std::chrono::milliseconds d) { out << "<sleep " << d.count() << "ms>\n"; };
    deps.telemetry_info = [this](std::string_view m) { telemetry.emplace_back(m); };
  }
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
  DoctorDependencies deps;
  Result<std::string> uuid = std::string("HOST-1");
  std::vector<std::string> telemetry;
  std::vector<int> runs;
  int round = 0;
};

std::string PassingRoundPlain(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += "Running checkup: C" + std::to_string(i) + "\nfinding " + std::to_string(i) +
            "\n\u2714 Checkup passed!\n\n";
  }
  return text;
}

TEST_F(DoctorTest, RoundInColourMode) {
  Init(false);
  auto table = Table({{2}});
  EXPECT_FALSE(runCheckups(table, CheckupRound::kStopAtFirstFailure, deps, findings));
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
  uuid = Fail(Error::Plain("Couldn't communicate with Zarvo Device Monitor: refused"));
  Init(false);
  EXPECT_TRUE(runCheckups(Table({{}}), CheckupRound::kRunAll, deps, findings));
  EXPECT_TRUE(out.str().starts_with(
      "\x1b[93mFailed to get UUID: Couldn't communicate with Zarvo Device Monitor: refused. "
      "Continuing with checkups...\n\x1b[0m\n\x1b[94mRunning checkup:"));
  EXPECT_EQ(runs.size(), 8u);
  Init(true);
  out.str("");
  runs.clear();
  EXPECT_TRUE(runCheckups(Table({{}}), CheckupRound::kRunAll, deps, findings));
  EXPECT_EQ(out.str(),
            "Failed to get UUID: Couldn't communicate with Zarvo Device Monitor: refused. "
            "Continuing with checkups...\n\n" +
                PassingRoundPlain(1, 8));
}

TEST_F(DoctorTest, EmptyAdviceStillGivesItsLine) {
  Init(true);
  std::vector<CheckupEntry> table = {{"Only", [] { return Failed(""); }}};
  EXPECT_FALSE(runCheckups(table, CheckupRound::kRunAll, deps, findings));
  EXPECT_EQ(out.str(),
            "Running checkups for machine: HOST-1...\n\n"
            "Running checkup: Only\n"
            "\u2717 Checkup failed. See above for what went wrong.\n"
            "\n"
            "\n");
}

// A service client answering the base address and "/doctor" as a healthy
// service does.
class HealthyService final : public http::Client {
 public:
  Result<http::Response> Do(const http::Request& request) override {
    http::Response response;
    response.status_code = 200;
    response.status = "200 OK";
    if (request.url.find("/doctor?") != std::string::npos) {
      response.body =
          R"({"isEnrolled":true,"domainName":"example.com","userEmail":"o@example.com"})";
    }
    return response;
  }
};

// The whole command over the real table, with every checkup's outside
// effects substituted by a healthy installation; tests then break one part.
class DoctorCommandTest : public DoctorTest {
 protected:
  void SetUp() override {
    DoctorTest::SetUp();
    Init(true);
    deps.required_files = std::make_shared<RequiredFileSet>(RequiredFileSet{"zarvo-cli"});
    deps.checkups.agent_dir = dir.path();
    dir.Write("zarvo-cli", "");
    deps.checkups.log_dir = dir.Join("log");
    dir.Write("log/osqueryd.results.log", "{}");
    deps.checkups.version = "2.18.0";
    deps.checkups.environment = "prod";
    deps.checkups.config = [this](helpers::LoggerPtr) {
      helpers::ConfigResult read;
      read.path = "/etc/zarvo.conf";
      read.config.AgentKey = agent_key(config_reads++);
      read.config.OwnerEmail = "o@example.com";
      return read;
    };
    deps.checkups.make_client = []() -> Result<http::ClientPtr> {
      return std::make_shared<HealthyService>();
    };
    deps.checkups.node_key = [] { return std::string("NK-12345"); };
    deps.checkups.target_version = [this](helpers::LoggerPtr) { return target; };
  }
  // The headings of the checkups in the order they ran.
  std::vector<std::string> Headings() {
    std::vector<std::string> names;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Running checkup: ")) names.push_back(line.substr(17));
    }
    return names;
  }

  testing::TempDir dir;
  int config_reads = 0;
  std::function<std::string(int)> agent_key = [](int) { return "KEY-ABCDE"; };
  std::string target = "2.18.0";
  const std::vector<std::string> all_eight = {
      "Check platform", "Directory contents", "Check config file", "Check communication with Zarvo",
      "Check version",  "Check logs",         "Check node key",    "Check Zarvo endpoint metadata"};
};

TEST_F(DoctorCommandTest, HealthyInstallationPassesInOneRound) {
  EXPECT_TRUE(RunDoctor(deps, findings));
  EXPECT_EQ(telemetry, (std::vector<std::string>{"Running zarvo-cli doctor"}));
  EXPECT_EQ(Headings(), all_eight);
  EXPECT_EQ(out.str().find("<stop>"), std::string::npos);
  EXPECT_TRUE(
      out.str().ends_with("\u2714 Checkup passed!\n\n"
                          "All checkups passed! Your Zarvo should be good to go.\n"))
      << out.str();

  Init(false);
  out.str("");
  deps.required_files = std::make_shared<RequiredFileSet>();
  EXPECT_TRUE(RunDoctor(deps, findings));
  EXPECT_TRUE(out.str().ends_with(
      "\x1b[1;92mAll checkups passed! Your Zarvo should be good to go.\x1b[0m\n"));
}

TEST_F(DoctorCommandTest, ThirdCheckupFailingFirstRestartsOnceThenRunsAllEight) {
  agent_key = [](int read) { return read == 0 ? "" : "KEY-ABCDE"; };  // cured by the restart
  EXPECT_TRUE(RunDoctor(deps, findings));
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
      "<stop>\n<sleep 3000ms>\n<start>\n<sleep 3000ms>\n"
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
}

TEST_F(DoctorCommandTest, SecondRoundFailureDoesNotStopTheRound) {
  target = "2.19.0";  // the fifth checkup fails in both rounds
  EXPECT_FALSE(RunDoctor(deps, findings));
  std::vector<std::string> want(all_eight.begin(), all_eight.begin() + 5);
  want.insert(want.end(), all_eight.begin(), all_eight.end());
  EXPECT_EQ(Headings(), want);
  std::string text = out.str();
  EXPECT_EQ(text.find("<stop>"), text.rfind("<stop>"));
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
  EXPECT_FALSE(RunDoctor(deps, findings));
  EXPECT_TRUE(out.str().ends_with(
      "\x1b[1;31mzarvo-cli doctor may have found some issues; see above for more details."
      "\x1b[0m\n"));
}

}  // namespace
}  // namespace zarvo::cli::doctor
