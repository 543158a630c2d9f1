#include "cli/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/temp_dir.h"

namespace zarvo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A system whose programs, waits, removals and telemetry are recorded in
// one list, in the order they happen.
class FakeSystem {
 public:
  std::set<std::string> failing;  // programs that exit with status 1
  std::set<std::string> installed = {"systemctl", "service", "dpkg", "rpm"};
  std::optional<Error> removal_error;
  std::vector<std::string> events;
  std::optional<Error> last_failure;  // the last failing program's error
  std::ostringstream out;

  ServiceSystem Make() {
    ServiceSystem system;
    system.run = [this](const std::string& program,
                        const std::vector<std::string>& args) -> Status {
      std::string line = "run " + program;
      for (const auto& arg : args) line += " " + arg;
      events.push_back(line);
      if (failing.contains(program)) {
        last_failure = Error::Plain("exit status 1");
        return Fail(*last_failure);
      }
      return {};
    };
    system.on_path = [this](std::string_view program) {
      return installed.contains(std::string(program));
    };
    system.remove_all = [this](const std::string& path) -> Status {
      events.push_back("remove " + path);
      if (removal_error) return Fail(*removal_error);
      return {};
    };
    system.telemetry_info = [this](std::string_view message, telemetry::RateLimit rate_limit) {
      events.push_back(
          std::string(rate_limit == telemetry::RateLimit::kApplied ? "info " : "info-unlimited ") +
          std::string(message));
    };
    system.sleep = [this](std::chrono::milliseconds d) {
      events.push_back("sleep " + std::to_string(d.count()) + "ms");
    };
    system.out = &out;
    return system;
  }
};

struct ServiceCase {
  const char* name;
  std::set<std::string> failing;
  std::vector<std::string> runs;
  const char* out;
  const char* error;  // empty: success
};

class StartStopTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(StartStopTest, ServiceManagerFirstThenTheServiceCommand) {
  const ServiceCase& c = GetParam();
  FakeSystem fake;
  fake.failing = c.failing;
  ServiceSystem system = fake.Make();
  bool start = std::string(c.name).starts_with("start");
  auto status = start ? StartWith(system) : StopWith(system);
  std::vector<std::string> expected = {start ? "info Running zarvo-cli start"
                                             : "info Running zarvo-cli stop"};
  expected.insert(expected.end(), c.runs.begin(), c.runs.end());
  EXPECT_THAT(fake.events, ElementsAreArray(expected));
  EXPECT_EQ(fake.out.str(), c.out);
  if (*c.error == '\0') {
    EXPECT_TRUE(status);
  } else {
    EXPECT_EQ(status.error().Message(), c.error);
    // The last command's failure stays reachable.
    ASSERT_TRUE(fake.last_failure);
    EXPECT_TRUE(status.error().Is(*fake.last_failure));
  }
}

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

TEST(ResetTest, StopPauseDeletePauseStart) {
  FakeSystem fake;
  ServiceSystem system = fake.Make();
  ASSERT_TRUE(ResetWith(system));
  EXPECT_THAT(fake.events,
              ElementsAre("info Running zarvo-cli reset", "info Running zarvo-cli stop",
                          "run systemctl stop zarvo.service", "sleep 5000ms",
                          "remove /var/zarvo/osquery.db", "sleep 5000ms",
                          "info Running zarvo-cli start", "run systemctl start zarvo.service"));
  EXPECT_EQ(fake.out.str(),
            "Stopping Zarvo Device Monitor...\nStopped Zarvo Device Monitor\n"
            "Removing cache...\n"
            "Starting Zarvo Device Monitor...\nStarted Zarvo Device Monitor\n");
}

TEST(ResetTest, AFailedRemovalIsShownAndTheAgentStartsAllTheSame) {
  FakeSystem fake;
  fake.removal_error = PathError("remove", "/var/zarvo/osquery.db", EBUSY);
  ServiceSystem system = fake.Make();
  ASSERT_TRUE(ResetWith(system));
  EXPECT_EQ(fake.events.back(), "run systemctl start zarvo.service");
  EXPECT_THAT(fake.out.str(),
              ::testing::HasSubstr("Removing cache...\nFailed to remove cache remove "
                                   "/var/zarvo/osquery.db: device or resource busy\nStarting"));
}

TEST(ResetTest, AFailedStopEndsBeforeAnythingIsDeletedOrStarted) {
  FakeSystem fake;
  fake.failing = {"systemctl", "service"};
  ServiceSystem system = fake.Make();
  EXPECT_EQ(ResetWith(system).error().Message(), "Could not stop Zarvo Device Monitor.");
  EXPECT_THAT(fake.events,
              ElementsAre("info Running zarvo-cli reset", "info Running zarvo-cli stop",
                          "run systemctl stop zarvo.service", "run service zarvo stop"));
}

TEST(ResetTest, RealRemovalTakesTheTreeAndAcceptsAMissingPath) {
  zarvo::testing::TempDir dir;
  dir.Write("osquery.db/sub/000001.log", "x");
  ServiceSystem system = RealServiceSystem();
  EXPECT_TRUE(system.remove_all(dir.Join("osquery.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("osquery.db")));
  EXPECT_TRUE(system.remove_all(dir.Join("osquery.db")));
}

struct UninstallCase {
  const char* name;
  std::set<std::string> installed;
  std::set<std::string> failing;
  std::vector<std::string> runs;
  const char* out;
  const char* error;
};

class UninstallTest : public ::testing::TestWithParam<UninstallCase> {};

TEST_P(UninstallTest, PackageManagerAndOutcome) {
  const UninstallCase& c = GetParam();
  FakeSystem fake;
  fake.installed = c.installed;
  fake.failing = c.failing;
  ServiceSystem system = fake.Make();
  zarvo::testing::FakeEnv env;
  auto status = UninstallWith(false, "", system, env);
  std::vector<std::string> expected = {"info-unlimited Running zarvo-cli uninstall"};
  expected.insert(expected.end(), c.runs.begin(), c.runs.end());
  EXPECT_THAT(fake.events, ElementsAreArray(expected));
  EXPECT_EQ(fake.out.str(), c.out);
  if (*c.error == '\0') {
    EXPECT_TRUE(status);
  } else {
    EXPECT_EQ(status.error().Message(), c.error);
  }
}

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

TEST(PackageManagerTest, DpkgWinsThenRpmThenNone) {
  FakeSystem fake;
  ServiceSystem system = fake.Make();
  fake.installed = {"dpkg", "rpm"};
  EXPECT_EQ(packageManager(system), "dpkg");
  fake.installed = {"rpm"};
  EXPECT_EQ(packageManager(system), "rpm");
  fake.installed = {};
  EXPECT_EQ(packageManager(system), "unknown package manager");
}

TEST(UninstallDeactivationTest, AFailedDeactivationKeepsThePackage) {
  zarvo::testing::FakeHttp http_;
  zarvo::testing::FakeEnv env;
  env.osquery.AnswerRow("select node_key from osquery_info;", {{"node_key", "NODE-KEY"}});
  env.config = helpers::ConfigResult{};
  env.system_trust_client = [&] { return http_.ClientResult(); };
  http_.answers = {{200, R"({"data":{"deactivateDeviceByNodeKey":{}}})"}};
  FakeSystem fake;
  ServiceSystem system = fake.Make();
  EXPECT_EQ(UninstallWith(true, "S", system, env).error().Message(),
            "unable to deactivate device with provided credentials");
  EXPECT_THAT(fake.events, ElementsAre("info-unlimited Running zarvo-cli uninstall"));
  EXPECT_EQ(fake.out.str(), "Deactivating Zarvo Device Monitor...\n");

  http_.answers = {{200, R"({"data":{"deactivateDeviceByNodeKey":{"success":true}}})"}};
  ASSERT_TRUE(UninstallWith(true, "S", system, env));
  EXPECT_EQ(fake.events.back(), "run dpkg -P zarvo");
}

}  // namespace
}  // namespace zarvo::cli
