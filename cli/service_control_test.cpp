#include "cli/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "cli/deactivate.h"
#include "foundation/exec/vetting.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace zarvo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The env's programs, named without their directory (wherever this machine
// keeps them), each with the moment it ran and whether the osquery database
// was there; programs in `failing` exit with status 1.
class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() : env_(dir_.path()) {
    for (const char* program : {"systemctl", "service", "dpkg", "rpm"}) {
      if (!helpers::LookPath(program)) missing_ = program;
    }
    env_.on_path = {"systemctl", "service", "dpkg", "rpm"};
    dir_.Write("osquery.db/sub/000001.log", "x");
    env_.run_program = [this](const exec::Command& command) -> Result<std::string> {
      std::string program = std::filesystem::path(command.Path()).filename().string();
      std::string line = "run " + program;
      for (const auto& arg : command.Args()) line += " " + arg;
      auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
          env_.SteadyNow().time_since_epoch());
      bool cache = std::filesystem::exists(env_.Places().osquery_database);
      runs_.push_back(line);
      timed_runs_.push_back(line + " at " + std::to_string(at.count()) + "ms" +
                            (cache ? " with cache" : " without cache"));
      if (failing_.contains(program)) {
        last_failure_ = Error::Plain("exit status 1");
        return Fail(*last_failure_);
      }
      return std::string();
    };
  }
  void SetUp() override {
    if (missing_) GTEST_SKIP() << missing_ << " is not on this machine's PATH";
  }

  // The telemetry sent, each as "info <message>" or "info-unlimited <message>".
  std::vector<std::string> Telemetry() {
    std::vector<std::string> sent;
    for (const auto& message : reporter_.SentSoFar()) {
      sent.push_back(std::string(message.rate_limit == telemetry::RateLimit::kApplied
                                     ? "info "
                                     : "info-unlimited ") +
                     message.message);
    }
    return sent;
  }

  zarvo::testing::TempDir dir_;
  zarvo::testing::FakeEnv env_;
  zarvo::testing::RecordingReporter reporter_;
  std::ostringstream out_;
  std::set<std::string> failing_;
  std::vector<std::string> runs_;
  std::vector<std::string> timed_runs_;
  std::optional<Error> last_failure_;
  const char* missing_ = nullptr;
};

// One row of the start and stop table. The runs list holds the program events alone; the test puts
// the telemetry event in front of them.
struct ServiceCase {
  const char* name;
  std::set<std::string> failing;
  std::vector<std::string> runs;
  const char* out;
  const char* error;  // empty: success
};

class StartStopTest : public ServiceControlTest,
                      public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(StartStopTest, ServiceManagerFirstThenTheServiceCommand) {
  const ServiceCase& c = GetParam();
  failing_ = c.failing;
  bool start = std::string(c.name).starts_with("start");
  auto status = start ? Start(env_, reporter_, out_) : Stop(env_, reporter_, out_);
  EXPECT_THAT(Telemetry(),
              ElementsAre(start ? "info Running zarvo-cli start" : "info Running zarvo-cli stop"));
  EXPECT_THAT(runs_, ElementsAreArray(c.runs));
  EXPECT_EQ(out_.str(), c.out);
  if (*c.error == '\0') {
    EXPECT_TRUE(status);
  } else {
    EXPECT_EQ(status.error().Message(), c.error);
    // The last command's failure stays reachable.
    ASSERT_TRUE(last_failure_);
    EXPECT_TRUE(status.error().Is(*last_failure_));
  }
}

// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores. For both directions the rows cover success at the first command, success
// at the second, and failure of both, where the closing output line is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartStopTest,
    ::testing::Values(
        ServiceCase{"start_systemd",
                    {},
                    {"run systemctl start zarvo.service"},
                    "Starting Zarvo Device Monitor...\nStarted Zarvo Device Monitor\n",
                    ""},
        ServiceCase{"start_without_systemd",
                    {"systemctl"},
                    {"run systemctl start zarvo.service", "run service zarvo start"},
                    "Starting Zarvo Device Monitor...\nStarted Zarvo Device Monitor\n",
                    ""},
        ServiceCase{"start_fails",
                    {"systemctl", "service"},
                    {"run systemctl start zarvo.service", "run service zarvo start"},
                    "Starting Zarvo Device Monitor...\n",
                    "Could not start Zarvo Device Monitor."},
        ServiceCase{"stop_systemd",
                    {},
                    {"run systemctl stop zarvo.service"},
                    "Stopping Zarvo Device Monitor...\nStopped Zarvo Device Monitor\n",
                    ""},
        ServiceCase{"stop_without_systemd",
                    {"systemctl"},
                    {"run systemctl stop zarvo.service", "run service zarvo stop"},
                    "Stopping Zarvo Device Monitor...\nStopped Zarvo Device Monitor\n",
                    ""},
        ServiceCase{"stop_fails",
                    {"systemctl", "service"},
                    {"run systemctl stop zarvo.service", "run service zarvo stop"},
                    "Stopping Zarvo Device Monitor...\n",
                    "Could not stop Zarvo Device Monitor."}),
    [](const auto& info) { return std::string(info.param.name); });

using ResetTest = ServiceControlTest;

TEST_F(ResetTest, StopPauseDeletePauseStart) {
  ASSERT_TRUE(Reset(env_, reporter_, out_));
  EXPECT_THAT(Telemetry(),
              ElementsAre("info Running zarvo-cli reset", "info Running zarvo-cli stop",
                          "info Running zarvo-cli start"));
  // The database goes between the two pauses: present at the stop, gone
  // when the start comes ten seconds later.
  EXPECT_THAT(timed_runs_,
              ElementsAre("run systemctl stop zarvo.service at 0ms with cache",
                          "run systemctl start zarvo.service at 10000ms without cache"));
  EXPECT_THAT(env_.Sleeps(), ElementsAre(5000ms, 5000ms));
  EXPECT_THAT(env_.files.Calls(), ElementsAre("remove " + dir_.Join("osquery.db")));
  EXPECT_EQ(out_.str(),
            "Stopping Zarvo Device Monitor...\nStopped Zarvo Device Monitor\n"
            "Removing cache...\n"
            "Starting Zarvo Device Monitor...\nStarted Zarvo Device Monitor\n");
}

TEST_F(ResetTest, AFailedRemovalIsShownAndTheAgentStartsAllTheSame) {
  env_.files.faults.remove_errno = EBUSY;
  ASSERT_TRUE(Reset(env_, reporter_, out_));
  EXPECT_EQ(runs_.back(), "run systemctl start zarvo.service");
  EXPECT_THAT(out_.str(), ::testing::HasSubstr("Removing cache...\nFailed to remove cache remove " +
                                               dir_.Join("osquery.db") +
                                               ": device or resource busy\nStarting"));
}

TEST_F(ResetTest, AFailedStopEndsBeforeAnythingIsDeletedOrStarted) {
  failing_ = {"systemctl", "service"};
  EXPECT_EQ(Reset(env_, reporter_, out_).error().Message(), "Could not stop Zarvo Device Monitor.");
  EXPECT_THAT(Telemetry(),
              ElementsAre("info Running zarvo-cli reset", "info Running zarvo-cli stop"));
  EXPECT_THAT(runs_, ElementsAre("run systemctl stop zarvo.service", "run service zarvo stop"));
  EXPECT_TRUE(env_.Sleeps().empty());
  EXPECT_TRUE(env_.files.Calls().empty());
}

TEST_F(ResetTest, RealRemovalTakesTheTreeAndAcceptsAMissingPath) {
  ASSERT_TRUE(Reset(env_, reporter_, out_));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("osquery.db")));
  out_.str("");
  ASSERT_TRUE(Reset(env_, reporter_, out_));
  EXPECT_THAT(out_.str(), ::testing::Not(::testing::HasSubstr("Failed")));
}

// One row of the uninstall table. The installed set decides which package manager is found, and
// the failing set whether it then succeeds.
struct UninstallCase {
  const char* name;
  std::set<std::string> installed;
  std::set<std::string> failing;
  std::vector<std::string> runs;
  const char* out;
  const char* error;
};

class UninstallTest : public ServiceControlTest,
                      public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallTest, PackageManagerAndOutcome) {
  const UninstallCase& c = GetParam();
  env_.on_path = c.installed;
  failing_ = c.failing;
  auto status = Uninstall(env_, reporter_, out_, false, "");
  EXPECT_THAT(Telemetry(), ElementsAre("info-unlimited Running zarvo-cli uninstall"));
  EXPECT_THAT(runs_, ElementsAreArray(c.runs));
  EXPECT_EQ(out_.str(), c.out);
  if (*c.error == '\0') {
    EXPECT_TRUE(status);
  } else {
    EXPECT_EQ(status.error().Message(), c.error);
  }
}

// In both_use_dpkg the two managers are found and just dpkg runs. The row dpkg_fails shows that a
// failed removal is not tried again with another manager, and neither expects no run at all, yet
// the announcement is still printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallTest,
    ::testing::Values(UninstallCase{"both_use_dpkg",
                                    {"dpkg", "rpm"},
                                    {},
                                    {"run dpkg -P zarvo"},
                                    "Uninstalling Zarvo Device Monitor...\nUninstall successful.\n",
                                    ""},
                      UninstallCase{"rpm",
                                    {"rpm"},
                                    {},
                                    {"run rpm -e zarvo"},
                                    "Uninstalling Zarvo Device Monitor...\nUninstall successful.\n",
                                    ""},
                      UninstallCase{"dpkg_fails",
                                    {"dpkg"},
                                    {"dpkg"},
                                    {"run dpkg -P zarvo"},
                                    "Uninstalling Zarvo Device Monitor...\n",
                                    "Error uninstalling Zarvo Device Monitor exit status 1"},
                      UninstallCase{"neither",
                                    {},
                                    {},
                                    {},
                                    "Uninstalling Zarvo Device Monitor...\n",
                                    "Unknown package manager for uninstall"}),
    [](const auto& info) { return std::string(info.param.name); });

using PackageManagerTest = ServiceControlTest;

TEST_F(PackageManagerTest, DpkgWinsThenRpmThenNone) {
  env_.on_path = {"dpkg", "rpm"};
  EXPECT_EQ(packageManager(env_), "dpkg");
  env_.on_path = {"rpm"};
  EXPECT_EQ(packageManager(env_), "rpm");
  env_.on_path = {};
  EXPECT_EQ(packageManager(env_), "unknown package manager");
}

// The node key comes from the env's osquery answers; without one the
// lookup fails as a transport error.
using UninstallDeactivationTest = ServiceControlTest;

TEST_F(UninstallDeactivationTest, AFailedDeactivationKeepsThePackage) {
  // Without a secret, and without a node key (no osquery answer in this env).
  const std::pair<const char*, const char*> refusals[] = {
      {"", "unable to deactivate agent if secret is not provided"},
      {"S", "unable to deactivate agent since agent is not yet enrolled"},
  };
  for (const auto& [secret, error] : refusals) {
    SCOPED_TRACE(secret);
    out_.str("");
    EXPECT_EQ(Uninstall(env_, reporter_, out_, true, secret).error().Message(), error);
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(out_.str(), "Deactivating Zarvo Device Monitor...\n");
  }
  EXPECT_THAT(Telemetry(), ElementsAre("info-unlimited Running zarvo-cli uninstall",
                                       "info-unlimited Running zarvo-cli uninstall"));
}

TEST_F(UninstallDeactivationTest, ASuccessfulDeactivationGoesOnToRemoveThePackage) {
  zarvo::testing::FakeHttp http;
  http.answers = {{200, R"({"data":{"deactivateDeviceByNodeKey":{"success":true}}})"}};
  env_.osquery.AnswerRow("select node_key from osquery_info;", {{"node_key", "NODE-KEY"}});
  helpers::ConfigResult config;
  config.config.Region = regions::kAUS;
  env_.config = config;
  env_.pinned_client = [&http] { return http.ClientResult(); };
  env_.system_trust_client = [&http] { return http.ClientResult(); };
  auto status = Uninstall(env_, reporter_, out_, true, "S");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(http.Requests().size(), 1u);
  EXPECT_THAT(runs_, ElementsAre("run dpkg -P zarvo"));
}

}  // namespace
}  // namespace zarvo::cli
