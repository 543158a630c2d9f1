#include "cli/doctor/checkups.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"
#include "foundation/regions/regions.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trickle_server.h"
#include "tests/support/watchdog.h"

namespace zarvo::cli::doctor {
namespace {

using testing::FakeAnswer;
using testing::TempDir;

constexpr char kNodeKeySql[] = "select node_key from osquery_info;";
// A program that passes the vetting, standing for the osquery shell of the
// target lookup; the fake env answers its run.
constexpr char kVettedProgram[] = "/bin/true";

// Both required values are set, so this passes the completeness check; tests blank out what they
// need. The URL expectations rely on the region chosen here.
helpers::Config FullConfig() {
  helpers::Config config;
  config.AgentKey = "ORG-SECRET-12345";
  config.OwnerEmail = "owner@example.com";
  config.Region = regions::kEU;
  return config;
}

// Plain-text findings over a fake env whose places lie in a directory of
// the test's, with a readable configuration, a node key and the service's
// answers from `http`.
class CheckupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init(true);
    env.config = helpers::ConfigResult{};
    env.config->config = FullConfig();
    env.config->path = "/etc/zarvo.conf";
    env.pinned_client = [this] { return http.ClientResult(); };
    NodeKey("NODE-KEY-0042");
    env.places.osqueryd = kVettedProgram;
    env.run_program = [](const exec::Command&) {
      return Result<std::string>(R"([{"uuid":"HW-UUID"}])");
    };
  }
  void TearDown() override { Init(false); }

  void NodeKey(const std::string& key) { env.osquery.AnswerRow(kNodeKeySql, {{"node_key", key}}); }
  // The configuration file is read from places.config_file, where none is.
  std::string NoConfigFile() {
    env.config.reset();
    return env.places.config_file;
  }
  std::string Output() {
    std::string text = out.str();
    out.str("");
    return text;
  }

  std::ostringstream out;
  Findings findings{out};
  TempDir dir;
  testing::FakeEnv env{dir.path()};
  testing::FakeHttp http;
};

TEST_F(CheckupsTest, PlatformIsLinux) {
  CheckupResult result = checkPlatform(findings);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.advice, "");
  EXPECT_EQ(Output(), "SUCCESS: Platform: Linux\n");
}

TEST_F(CheckupsTest, ContentsFindsRequiredNamesAndConsumesThem) {
  for (const char* name : {"zarvo-cli", "osqueryd", "cert.pem", "launcher", "notes.txt"}) {
    dir.Write(name, "x");
  }
  std::filesystem::create_directory(dir.Join("osquery-zarvo.ext"));  // only the name counts
  auto required = std::make_shared<RequiredFileSet>(NewRequiredFileSet());
  Checkup contents = getContentsCheckup(required, dir.path(), findings);

  CheckupResult first = contents();
  EXPECT_FALSE(first.passed);
  EXPECT_EQ(first.advice, adviceReinstall());
  EXPECT_EQ(Output(),
            "SUCCESS: cert.pem found\n"
            "SUCCESS: launcher found\n"
            "SUCCESS: osquery-zarvo.ext found\n"
            "SUCCESS: osqueryd found\n"
            "SUCCESS: zarvo-cli found\n"
            "WARNING: Missing file: warden\n");

  // A later run looks only for what was missing.
  EXPECT_FALSE(contents().passed);
  EXPECT_EQ(Output(), "WARNING: Missing file: warden\n");
  dir.Write("warden", "x");
  EXPECT_TRUE(contents().passed);
  EXPECT_EQ(Output(), "SUCCESS: warden found\n");
  CheckupResult last = contents();
  EXPECT_TRUE(last.passed);
  EXPECT_EQ(last.advice, "");
  EXPECT_EQ(Output(), "");
}

TEST_F(CheckupsTest, ContentsOfAMissingDirectory) {
  auto required = std::make_shared<RequiredFileSet>(NewRequiredFileSet());
  CheckupResult result = getContentsCheckup(required, dir.Join("gone"), findings)();
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.advice, adviceReinstall());
  EXPECT_EQ(Output(), "ERROR: open " + dir.Join("gone") + ": no such file or directory\n");
  EXPECT_EQ(required->size(), 6u);
}

TEST_F(CheckupsTest, ConfigShowsValuesMaskedAndChecksCompleteness) {
  struct Case {
    const char* name;
    std::string agent_key;
    std::string owner_email;
    bool needs_owner;
    bool hidden;
    std::string region;
    std::string want_lines;  // after the path line
    bool passed;
  };
  const Case cases[] = {
      {"complete", "ABCDEFGHIJKLMNOPWXYZ", "owner@example.com", true, false, "eu",
       "INFO: Agent key: ****************WXYZ\n"
       "INFO: Owner email: owner@example.com\n"
       "INFO: Needs owner: true\n"
       "INFO: Hidden: false\n"
       "INFO: Region: eu\n"
       "SUCCESS: Read config file with no errors.\n",
       true},
      {"short key, hidden, no region", "abc", "o@example.com", false, true, "",
       "INFO: Agent key: ***\n"
       "INFO: Owner email: o@example.com\n"
       "INFO: Needs owner: false\n"
       "INFO: Hidden: true\n"
       "INFO: Region: [none]\n"
       "SUCCESS: Read config file with no errors.\n",
       true},
      {"key and e-mail empty", "", "", false, false, "us",
       "INFO: Agent key: [none]\n"
       "INFO: Owner email: [none]\n"
       "INFO: Needs owner: false\n"
       "INFO: Hidden: false\n"
       "INFO: Region: us\n"
       "ERROR: Missing required config values: [AGENT_KEY OWNER_EMAIL]\n",
       false},
      {"e-mail empty", "KEY-1234", "", false, false, "us",
       "INFO: Agent key: ****1234\n"
       "INFO: Owner email: [none]\n"
       "INFO: Needs owner: false\n"
       "INFO: Hidden: false\n"
       "INFO: Region: us\n"
       "ERROR: Missing required config values: [OWNER_EMAIL]\n",
       false},
  };
  for (const Case& c : cases) {
    env.config->config.AgentKey = c.agent_key;
    env.config->config.OwnerEmail = c.owner_email;
    env.config->config.NeedsOwner = c.needs_owner;
    env.config->config.Hidden = c.hidden;
    env.config->config.Region = regions::Region::Unchecked(c.region);
    CheckupResult result = checkConfig(env, findings);
    EXPECT_EQ(result.passed, c.passed) << c.name;
    EXPECT_EQ(result.advice, c.passed ? "" : adviceRegistrationKey()) << c.name;
    EXPECT_EQ(Output(), "INFO: Config file path: /etc/zarvo.conf\n" + c.want_lines) << c.name;
  }
}

TEST_F(CheckupsTest, UnreadableConfigShowsWhatTheReaderLogged) {
  const std::string path = NoConfigFile();
  CheckupResult result = checkConfig(env, findings);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.advice, adviceReinstall());
  EXPECT_EQ(Output(), "ERROR: " + path +
                          " not found\n"
                          "ERROR: Failed to read zarvo-cli config file\n");
}

TEST_F(CheckupsTest, RequiredConfigValuesAreOnlyKeyAndEmail) {
  // Everything but the two required values keeps its default.
  helpers::Config config;
  config.AgentKey = "k";
  config.OwnerEmail = "e";
  EXPECT_TRUE(assertRequiredConfigValues(config).has_value());  // region and flags not required
  config.AgentKey = "";
  EXPECT_EQ(assertRequiredConfigValues(config).error().Message(),
            "Missing required config values: [AGENT_KEY]");
}

TEST_F(CheckupsTest, CommunicationAsksTheBaseAddressOfTheConfiguredRegion) {
  http.answers = {{200, "OK"}, {200, "OK"}, FakeAnswer(200, "").BodyBrokenOff()};
  CheckupResult result = checkZarvoCommunication(env, findings);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(Output(), "SUCCESS: Successfully communicated with Zarvo's servers\n");
  ASSERT_EQ(http.Requests().size(), 1u);
  EXPECT_EQ(http.Requests()[0].method, "GET");
  EXPECT_EQ(http.Requests()[0].url, regions::OsqueryURL(regions::kEU));

  // An unreadable file leaves the default region, and is read quietly here:
  // what the reader logs does not become a finding.
  NoConfigFile();
  EXPECT_TRUE(checkZarvoCommunication(env, findings).passed);
  EXPECT_EQ(http.Requests()[1].url, regions::OsqueryURL(regions::Region()));
  EXPECT_EQ(Output(), "SUCCESS: Successfully communicated with Zarvo's servers\n");

  // The body of the answer is not looked at: a 200 whose body broke off passes.
  EXPECT_TRUE(checkZarvoCommunication(env, findings).passed);
  EXPECT_EQ(Output(), "SUCCESS: Successfully communicated with Zarvo's servers\n");
}

TEST_F(CheckupsTest, CommunicationFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::string advice;
  };
  const Case cases[] = {
      {"503", [&] { http.answers = {FakeAnswer(503, "x").WithStatus("503 Service Unavailable")}; },
       "ERROR: Bad response from Zarvo: 503 Service Unavailable\n", adviceContactSupport()},
      {"transport",
       [&] {
         http.answers = {FakeAnswer::Transport("Get \"" + regions::OsqueryURL(regions::kEU) +
                                               "\": connection refused")};
       },
       "ERROR: Get \"" + regions::OsqueryURL(regions::kEU) + "\": connection refused\n",
       adviceRerun()},
      {"no client",
       [&] {
         env.pinned_client = [] {
           return Result<http::ClientPtr>(Fail(Error::Plain("unable to parse certificate")));
         };
       },
       "ERROR: unable to parse certificate\n", adviceRerun()},
      {"503 whose body broke off",
       [&] {
         env.pinned_client = [this] { return http.ClientResult(); };
         http.answers = {FakeAnswer(503, "").WithStatus("503 Service Unavailable").BodyBrokenOff()};
       },
       "ERROR: Bad response from Zarvo: 503 Service Unavailable\n", adviceContactSupport()},
  };
  for (const Case& c : cases) {
    c.arrange();
    CheckupResult result = checkZarvoCommunication(env, findings);
    EXPECT_FALSE(result.passed) << c.name;
    EXPECT_EQ(result.advice, c.advice) << c.name;
    EXPECT_EQ(Output(), c.want) << c.name;
  }
}

TEST_F(CheckupsTest, VersionComparesTextsAndToleratesDevBuilds) {
  struct Case {
    const char* name;
    std::string version;
    std::string environment;
    std::string target;
    std::string last_line;
    bool passed;
  };
  const Case cases[] = {
      {"equal", "2.18.0", "prod", "2.18.0", "SUCCESS: Up to date!", true},
      {"older in prod", "2.18.0", "prod", "2.19.0",
       "ERROR: Your Zarvo Device Monitor version may be outdated.", false},
      {"older in dev", "2.18.0", "dev", "2.19.0", "WARNING: Suppressing version mismatch in dev",
       true},
      {"newer than target", "2.19.0", "prod", "2.18.0",
       "ERROR: Your Zarvo Device Monitor version may be outdated.", false},
      {"same version in other words", "2.18.0", "prod", "2.18",
       "ERROR: Your Zarvo Device Monitor version may be outdated.", false},
      {"empty target", "2.18.0", "staging", "",
       "ERROR: Your Zarvo Device Monitor version may be outdated.", false},
      {"Dev is not dev", "2.18.0", "Dev", "2.19.0",
       "ERROR: Your Zarvo Device Monitor version may be outdated.", false},
  };
  for (const Case& c : cases) {
    http.answers = {{200, R"({"target":")" + c.target + R"("})"}};
    CheckupResult result = checkVersion(env, c.version, c.environment, findings);
    EXPECT_EQ(result.passed, c.passed) << c.name;
    EXPECT_EQ(result.advice, c.passed ? "" : adviceUpdate()) << c.name;
    EXPECT_EQ(Output(), "INFO: Current version: " + c.version + "\nINFO: Target version: " +
                            (c.target.empty() ? "[none]" : c.target) + "\n" + c.last_line + "\n")
        << c.name;
  }
}

TEST_F(CheckupsTest, FailedTargetLookupHidesItsErrorButShowsWhatWasLogged) {
  const std::string path = NoConfigFile();
  http.answers = {FakeAnswer::Transport("Get \"https://agent/target\": secret-bearing detail")};
  CheckupResult result = checkVersion(env, "2.18.0", "prod", findings);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.advice, adviceContactSupport());
  EXPECT_EQ(Output(),
            "INFO: Current version: 2.18.0\n"
            "ERROR: " +
                path +
                " not found\n"
                "ERROR: Failed to lookup target version.\n");
  // The lookup asked the service for this device's target.
  ASSERT_EQ(http.Requests().size(), 1u);
  EXPECT_THAT(http.Requests()[0].url, ::testing::HasSubstr("/target?"));
  EXPECT_THAT(http.Requests()[0].url, ::testing::HasSubstr("uuid=HW-UUID"));
}

class LogsTest : public CheckupsTest {
 protected:
  void SetUp() override {
    CheckupsTest::SetUp();
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz) {
      ::setenv("TZ", saved_tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    CheckupsTest::TearDown();
  }
  // A log file with a given size and modification time (seconds since the epoch).
  void LogFile(const std::string& name, size_t size, time_t mtime) {
    std::string path = dir.Write("log/" + name, std::string(size, 'x'));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::optional<std::string> saved_tz;
};

TEST_F(LogsTest, ReportsTheNewestFileWithLocalTimeAndZone) {
  LogFile("osqueryd.INFO", 10, 1709644029);  // 2024-03-05 14:07:09 CET
  LogFile("osqueryd.results.log", 1234, 1709644029 + 1);
  LogFile("older.log", 5, 1709600000);
  std::filesystem::create_directories(dir.Join("log/zz-newer-dir"));
  CheckupResult result = checkLogs(env, findings);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(Output(),
            "SUCCESS: OSQuery logs exist\n"
            "INFO: Most recent log file: osqueryd.results.log\n"
            "INFO: Latest modification: 2024-03-05 14:07:10 +0100 CET\n"
            "INFO: File size (B): 1234\n");

  // Summer time shows its own offset and abbreviation.
  LogFile("summer.log", 0, 1720000000);  // 2024-07-03 11:46:40 CEST
  EXPECT_TRUE(checkLogs(env, findings).passed);
  EXPECT_EQ(Output(),
            "SUCCESS: OSQuery logs exist\n"
            "INFO: Most recent log file: summer.log\n"
            "INFO: Latest modification: 2024-07-03 11:46:40 +0200 CEST\n"
            "INFO: File size (B): 0\n");
}

TEST_F(LogsTest, OnEqualTimesTheFirstNameWins) {
  LogFile("b.log", 1, 1709644029);
  LogFile("a.log", 2, 1709644029);
  LogFile("c.log", 3, 1709644029);
  EXPECT_TRUE(checkLogs(env, findings).passed);
  EXPECT_NE(Output().find("INFO: Most recent log file: a.log\n"), std::string::npos);
}

TEST_F(LogsTest, EntriesThatCannotBeExaminedAreReportedAndSkipped) {
  LogFile("b.log", 7, 1709644029);
  ASSERT_EQ(::symlink(dir.Join("log/missing").c_str(), dir.Join("log/a.log").c_str()), 0);
  EXPECT_TRUE(checkLogs(env, findings).passed);
  EXPECT_EQ(Output(),
            "ERROR: Failed to find log file info: a.log\n"
            "ERROR: stat " +
                dir.Join("log/a.log") +
                ": no such file or directory\n"
                "SUCCESS: OSQuery logs exist\n"
                "INFO: Most recent log file: b.log\n"
                "INFO: Latest modification: 2024-03-05 14:07:09 +0100 CET\n"
                "INFO: File size (B): 7\n");
}

TEST_F(LogsTest, DirectoryFailures) {
  const std::string log = dir.Join("log");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::string advice;
  };
  const Case cases[] = {
      {"missing", [] {}, "ERROR: " + log + " not found\n", adviceRerun()},
      {"a file", [&] { dir.Write("log", "x"); }, "ERROR: " + log + " is not a directory\n",
       adviceRerun()},
      {"empty",
       [&] {
         std::filesystem::remove(log);
         std::filesystem::create_directory(log);
       },
       "ERROR: " + log + " does not contain any files\n", adviceRestart()},
      {"only directories",
       [&] {
         std::filesystem::create_directory(log + "/a");
         std::filesystem::create_directory(log + "/b");
       },
       "ERROR: Failed to find most recent log file in " + log + "\n", adviceRerun()},
      {"only dangling links",
       [&] {
         std::filesystem::remove_all(log);
         std::filesystem::create_directory(log);
         std::filesystem::create_symlink(log + "/nowhere", log + "/x.log");
       },
       "ERROR: Failed to find log file info: x.log\n"
       "ERROR: stat " +
           log +
           "/x.log: no such file or directory\n"
           "ERROR: Failed to find most recent log file in " +
           log + "\n",
       adviceRerun()},
  };
  for (const Case& c : cases) {
    c.arrange();
    CheckupResult result = checkLogs(env, findings);
    EXPECT_FALSE(result.passed) << c.name;
    EXPECT_EQ(result.advice, c.advice) << c.name;
    EXPECT_EQ(Output(), c.want) << c.name;
  }
}

TEST_F(LogsTest, DirectoryThatCannotBeExamined) {
  dir.Write("file", "x");
  env.places.log_directory = dir.Join("file/log");  // a path through a file
  CheckupResult result = checkLogs(env, findings);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.advice, adviceRerun());
  EXPECT_EQ(Output(),
            "ERROR: Unexpected error getting log directory info.\n"
            "ERROR: stat " +
                env.places.log_directory + ": not a directory\n");
}

TEST_F(LogsTest, UnreadableDirectory) {
  if (testing::RunningAsRoot()) GTEST_SKIP() << "root reads every directory";
  std::filesystem::create_directory(dir.Join("log"));
  ASSERT_EQ(::chmod(dir.Join("log").c_str(), 0300), 0);
  CheckupResult result = checkLogs(env, findings);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.advice, adviceRerun());
  EXPECT_EQ(Output(), "ERROR: Failed to read contents of " + dir.Join("log") + "\nERROR: open " +
                          dir.Join("log") + ": permission denied\n");
  ::chmod(dir.Join("log").c_str(), 0700);
}

TEST_F(CheckupsTest, NodeKeyIsMasked) {
  struct Case {
    std::optional<std::string> key;  // none: the daemon cannot be reached
    std::string want;
    bool passed;
  };
  const Case cases[] = {
      {"NODE-KEY-0042", "SUCCESS: Node key: *********0042\n", true},
      {"", "SUCCESS: Node key: \n", true},
      {std::nullopt, "ERROR: Unable to connect to osquery.: waiting for unix socket\n", false},
  };
  for (const Case& c : cases) {
    if (c.key) {
      NodeKey(*c.key);
      env.osquery.open_error.reset();
    } else {
      env.osquery.open_error = Error::Plain("waiting for unix socket");
    }
    CheckupResult result = checkNodeKey(env, findings);
    EXPECT_EQ(result.passed, c.passed);
    EXPECT_EQ(result.advice, c.passed ? "" : adviceRestart());
    EXPECT_EQ(Output(), c.want);
  }
}

TEST_F(CheckupsTest, EndpointMetadataRequestCarriesTheEscapedNodeKey) {
  NodeKey("a b/c+d&é");
  const std::string enrolled =
      R"({"isEnrolled":true,"domainName":"example.com","userEmail":"o@example.com"})";
  http.answers = {{200, enrolled}};
  CheckupResult result = checkZarvoEndpointMetadata(env, findings);
  EXPECT_TRUE(result.passed);
  const std::string findings_of_enrolled =
      "SUCCESS: Agent is enrolled.\n"
      "INFO: Domain name: example.com\n"
      "INFO: User email: o@example.com\n";
  EXPECT_EQ(Output(), findings_of_enrolled);
  ASSERT_EQ(http.Requests().size(), 1u);
  EXPECT_EQ(http.Requests()[0].method, "GET");
  EXPECT_EQ(http.Requests()[0].body, "");
  EXPECT_EQ(http.Requests()[0].url,
            regions::OsqueryURL(regions::kEU) + "/doctor?node_key=a+b%2Fc%2Bd%26%C3%A9");

  // What the configuration reader logs here is shown.
  const std::string path = NoConfigFile();
  EXPECT_TRUE(checkZarvoEndpointMetadata(env, findings).passed);
  EXPECT_EQ(Output(), "ERROR: " + path + " not found\n" + findings_of_enrolled);
}

TEST_F(CheckupsTest, EndpointMetadataAnswers) {
  struct Case {
    const char* name;
    int code;
    std::string status;
    std::string body;
    std::string want;
    std::string advice;  // empty: passes
  };
  const Case cases[] = {
      {"400", 400, "400 Bad Request", "", "ERROR: Invalid node key.\n", adviceRestart()},
      {"500", 500, "500 Internal Server Error", "{}",
       "ERROR: Unexpected server response code: 500 Internal Server Error\n",
       adviceContactSupport()},
      {"201 is not 200", 201, "201 Created", R"({"isEnrolled":true})",
       "ERROR: Unexpected server response code: 201 Created\n", adviceContactSupport()},
      {"not JSON", 200, "200 OK", "<html>oops</html>",
       "ERROR: Could not parse response from Zarvo's servers\n", adviceUnexpected()},
      {"JSON null", 200, "200 OK", "null", "ERROR: Could not parse response from Zarvo's servers\n",
       adviceUnexpected()},
      {"wrong type", 200, "200 OK", R"({"isEnrolled":"yes"})",
       "ERROR: Could not parse response from Zarvo's servers\n", adviceUnexpected()},
      {"an array", 200, "200 OK", "[]", "ERROR: Could not parse response from Zarvo's servers\n",
       adviceUnexpected()},
      {"not enrolled", 200, "200 OK",
       R"({"isEnrolled":false,"domainName":"example.com","userEmail":"o@example.com"})",
       "ERROR: Agent is not enrolled.\n", adviceRestart()},
      {"empty object", 200, "200 OK", "{}", "ERROR: Agent is not enrolled.\n", adviceRestart()},
      {"no domain", 200, "200 OK", R"({"isEnrolled":true,"userEmail":"o@example.com"})",
       "SUCCESS: Agent is enrolled.\n"
       "INFO: User email: o@example.com\n"
       "ERROR: Agent is not associated with a domain\n",
       adviceRegisterSecret()},
      {"no user", 200, "200 OK", R"({"isEnrolled":true,"domainName":"example.com","x":1})",
       "SUCCESS: Agent is enrolled.\n"
       "INFO: Domain name: example.com\n"
       "ERROR: Agent is not associated with a user\n",
       adviceRegisterSecret()},
      {"neither", 200, "200 OK", R"({"isEnrolled":true,"domainName":null,"userEmail":""})",
       "SUCCESS: Agent is enrolled.\nERROR: Agent is not associated with a domain\n",
       adviceRegisterSecret()},
  };
  for (const Case& c : cases) {
    http.answers = {FakeAnswer(c.code, c.body).WithStatus(c.status)};
    CheckupResult result = checkZarvoEndpointMetadata(env, findings);
    EXPECT_EQ(result.passed, c.advice.empty()) << c.name;
    EXPECT_EQ(result.advice, c.advice) << c.name;
    EXPECT_EQ(Output(), c.want) << c.name;
  }
}

TEST_F(CheckupsTest, EndpointMetadataBodyThatCannotBeReadIsJudgedByTheStatusFirst) {
  struct Case {
    int code;
    std::string status;
    std::string want;
    std::string advice;
  };
  const Case cases[] = {
      {200, "200 OK", "ERROR: Could not read response from Zarvo's servers\n", adviceUnexpected()},
      {400, "400 Bad Request", "ERROR: Invalid node key.\n", adviceRestart()},
      {502, "502 Bad Gateway", "ERROR: Unexpected server response code: 502 Bad Gateway\n",
       adviceContactSupport()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    http.answers = {FakeAnswer(c.code, "").WithStatus(c.status).BodyBrokenOff()};
    CheckupResult result = checkZarvoEndpointMetadata(env, findings);
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(result.advice, c.advice);
    EXPECT_EQ(Output(), c.want);
  }
}

TEST_F(CheckupsTest, BothNetworkCheckupsLeaveATricklingPeerAtTheirDeadline) {
  using zarvo::testing::TrickleServer;
  zarvo::testing::Watchdog bound(std::chrono::seconds(60));
  const std::chrono::milliseconds time_limit(1000);
  struct Case {
    TrickleServer::Trickled trickled;
    Checkup checkup;
    bool passed;
    std::string want_end;
    std::string advice;
  };
  auto communication = [&] { return checkZarvoCommunication(env, findings, time_limit); };
  auto metadata = [&] { return checkZarvoEndpointMetadata(env, findings, time_limit); };
  const Case cases[] = {
      // No answer within the deadline: a transport failure.
      {TrickleServer::kHead, communication, false, "\": context deadline exceeded\n",
       adviceRerun()},
      {TrickleServer::kHead, metadata, false, "\": context deadline exceeded\n", adviceRerun()},
      // A 200 whose body does not come in time: "/" is judged by its status;
      // the answer of "/doctor" could not be read.
      {TrickleServer::kBody, communication, true,
       "SUCCESS: Successfully communicated with Zarvo's servers\n", ""},
      {TrickleServer::kBody, metadata, false,
       "ERROR: Could not read response from Zarvo's servers\n", adviceUnexpected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_end);
    TrickleServer trickle(c.trickled);  // 3 bytes a second
    env.pinned_client = [&]() -> Result<http::ClientPtr> {
      auto real = helpers::MakeSystemTrustClient();
      if (!real) return Fail(real.error());
      return std::make_shared<zarvo::testing::RedirectingClient>(trickle.Base(), *real);
    };
    auto begin = std::chrono::steady_clock::now();
    CheckupResult result = c.checkup();
    auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(result.passed, c.passed);
    EXPECT_EQ(result.advice, c.advice);
    EXPECT_THAT(Output(), ::testing::EndsWith(c.want_end));
    EXPECT_EQ(trickle.Connections(), 1);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

TEST_F(CheckupsTest, BothNetworkCheckupsBoundTheirRequestsByTheCheckupLimit) {
  http.answers = {{200, R"({"isEnrolled":true,"domainName":"d","userEmail":"u"})"}};
  auto before = Context::Clock::now();
  EXPECT_TRUE(checkZarvoCommunication(env, findings).passed);
  EXPECT_TRUE(checkZarvoEndpointMetadata(env, findings).passed);
  auto after = Context::Clock::now();
  ASSERT_EQ(http.Requests().size(), 2u);
  for (const http::Request& request : http.Requests()) {
    SCOPED_TRACE(request.url);
    ASSERT_TRUE(request.context.Deadline().has_value());
    EXPECT_GE(*request.context.Deadline(), before + kCheckupRequestTimeLimit);
    EXPECT_LE(*request.context.Deadline(), after + kCheckupRequestTimeLimit);
  }
}

TEST_F(CheckupsTest, EndpointMetadataStopsBeforeSending) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    std::string advice;
  };
  const Case cases[] = {
      {"no client",
       [&] {
         env.pinned_client = [] {
           return Result<http::ClientPtr>(Fail(Error::Plain("open /var/zarvo/cert.pem: denied")));
         };
       },
       "ERROR: open /var/zarvo/cert.pem: denied\n", adviceRerun()},
      {"no node key",
       [&] {
         env.pinned_client = [this] { return http.ClientResult(); };
         env.osquery.answers[kNodeKeySql] =
             osquery::QueryResponse{osquery::ExtensionStatus{0, "OK", 0}, {}};
       },
       "ERROR: no entries in table osquery_info\n", adviceRestart()},
  };
  for (const Case& c : cases) {
    c.arrange();
    CheckupResult result = checkZarvoEndpointMetadata(env, findings);
    EXPECT_FALSE(result.passed) << c.name;
    EXPECT_EQ(result.advice, c.advice) << c.name;
    EXPECT_EQ(Output(), c.want) << c.name;
  }
  EXPECT_TRUE(http.Requests().empty());

  http.answers = {FakeAnswer::Transport("Get \"" + regions::OsqueryURL(regions::kEU) +
                                        "/doctor?node_key=nk\": EOF")};
  NodeKey("nk");
  CheckupResult result = checkZarvoEndpointMetadata(env, findings);
  ASSERT_EQ(http.Requests().size(), 1u);
  EXPECT_EQ(http.Requests()[0].url, regions::OsqueryURL(regions::kEU) + "/doctor?node_key=nk");
  EXPECT_EQ(result.advice, adviceRerun());
  EXPECT_EQ(Output(),
            "ERROR: Get \"" + regions::OsqueryURL(regions::kEU) + "/doctor?node_key=nk\": EOF\n");
}

TEST(AdviceTest, TextsNameTheDeploymentsAddresses) {
  const std::string base = regions::ZarvoURL(regions::Region());
  // Cuts off the eight characters of the scheme, because the reinstall advice names only the host
  // while the others give full addresses.
  const std::string host = base.substr(std::string("https://").size());
  EXPECT_EQ(adviceReinstall(), "Try reinstalling the agent from " + host + ".");
  // The braces are part of the text shown to the user, marking where a value goes; they are not
  // filled in.
  EXPECT_EQ(adviceRegistrationKey(),
            "Try running `sudo zarvo-cli register --registration-key {REGISTRATION_KEY}` with the "
            "value found at " +
                base + "/onboarding");
  EXPECT_EQ(adviceRegisterSecret(),
            "Try running `sudo zarvo-cli register --secret {ZARVO_KEY}` with the value found at " +
                base + "/computers?tab=unmonitored");
  EXPECT_EQ(adviceContactSupport(),
            "Zarvo wasn't able to respond to your request. If this persists, contact " +
                std::string(buildflags::SupportEmail));
  EXPECT_EQ(adviceUnexpected(),
            "This error is unexpected; contact " + std::string(buildflags::SupportEmail) + ".");
}

}  // namespace
}  // namespace zarvo::cli::doctor
