/*
 * Covers the path from a version to a package name and back, the version order, and the "/target"
 * lookup. The path and version tests are mostly tables run through pure functions. The lookup
 * tests build a LookupFixture, which supplies the shell answer, configuration and HTTP client,
 * then replace one of these to reach a given outcome of GetTarget. The last test swaps the fake
 * client for a real transfer to check the time limit.
 */
#include "update/targets.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/osquery/shell.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trickle_server.h"
#include "tests/support/watchdog.h"

namespace zarvo::update {
namespace {

TEST(TargetPathTest, JoinsVersionArchitectureAndPackageType) {
  EXPECT_EQ(targetPathFor("2.18.0", "deb"), "versions/2.18.0/zarvo-amd64.deb");
  // Building a path accepts an empty version, while extraction refuses the same path because its
  // group needs at least one character.
  EXPECT_EQ(targetPathFor("", "deb"), "versions//zarvo-amd64.deb");
  EXPECT_EQ(targetPathFor("2.18.0", "rpm"), "versions/2.18.0/zarvo-amd64.rpm");
}

TEST(TargetPathTest, FailedDetectionMeansRpm) {
  // The package type is one value for the whole process, and the "deb" set below stays after this
  // test. The extraction tests pass their type explicitly and so do not depend on test order.
  InitPackageType(Fail(Error::Plain("no lsb_release")));
  EXPECT_EQ(targetPath("2.18.0"), "versions/2.18.0/zarvo-amd64.rpm");
  InitPackageType(std::string("deb"));
  EXPECT_EQ(targetPath("2.18.0"), "versions/2.18.0/zarvo-amd64.deb");
}

struct ExtractCase {
  std::string path;
  std::string type;
  std::optional<std::string> version;  // nullopt: ErrInvalidTarget
};

TEST(ExtractVersionTest, SearchesLikeTheUnanchoredGreedyPattern) {
  // The search fixes the start at the first prefix and walks the end backwards. In
  // "versions/a/zarvo-amd64.deb/zarvo-amd64" the last package name has nothing after it, so the
  // walk goes on to the earlier one and gives "a". In the path with a line feed, the first prefix
  // finds no match before the break, and the search moves to the second prefix and gives "2".
  const ExtractCase cases[] = {
      {"versions/2.18.0/zarvo-amd64.deb", "deb", "2.18.0"},
      {"versions/2.18.0/zarvo-amd64.deb", "rpm", std::nullopt},
      {"versions/2.18.0/zarvo-amd64.rpm", "deb", std::nullopt},
      {"mirror/versions/1.2.3/zarvo-amd64xdeb", "deb", "1.2.3"},  // unanchored; any character
      {"versions/1.2.3/zarvo-amd64.debian", "deb", "1.2.3"},      // no end anchor
      {"versions/a/zarvo-amd64.deb/versions/b/zarvo-amd64.deb", "deb",
       "a/zarvo-amd64.deb/versions/b"},                         // greedy group
      {"versions/a/zarvo-amd64.deb/zarvo-amd64", "deb", "a"},   // last place that fits
      {"versions//zarvo-amd64.deb", "deb", std::nullopt},       // the group needs a character
      {"versions/1.0/zarvo-amd64\ndeb", "deb", std::nullopt},   // dot is no line feed
      {"versions/1\n/versions/2/zarvo-amd64.deb", "deb", "2"},  // nor is the group
      {"versions/3/zarvo-amd64\xc3\xa9"
       "deb",
       "deb", "3"},  // one character, two bytes
      {"versions/2.0/zarvo-amd64.de", "deb", std::nullopt},
      {"", "deb", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extractVersionFromTargetPathFor(c.path, c.type);
    if (c.version) {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, *c.version) << c.path;
    } else {
      // The streamed value is evaluated only when the assertion fails, which is when there is a
      // value to read.
      ASSERT_FALSE(got.has_value()) << c.path << " gave " << *got;
      EXPECT_TRUE(got.error().Is(ErrInvalidTarget));
    }
  }
}

TEST(ExtractVersionTest, LongPathsDoNotExhaustTheStack) {
  // The match is a loop, so its stack use does not grow with the path. The walk starts at the end
  // and meets the package name 16 characters back, leaving the million characters as the version.
  std::string path = "versions/" + std::string(1'000'000, 'x') + "/zarvo-amd64.deb";
  auto got = extractVersionFromTargetPathFor(path, "deb");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1'000'000u);
}

struct CompareCase {
  std::string a;
  std::string b;
  int want;
};

TEST(CompareVersionsTest, SemanticOrder) {
  const CompareCase cases[] = {
      {"2.17.9", "2.18.0", -1},
      {"2.18", "2.18.0", 0},
      {"2", "2.0.0", 0},
      {"2.18.0-rc.1", "2.18.0", -1},
      {"2.18.0+build5", "2.18.0", 0},
      {"02.18.0", "2.18.0", -1},
      {"latest", "2.18.0", -1},
      {"latest", "nonsense", 0},
      {"10.0.0", "9.9.9", 1},
      {"2.18.0", "2.18.0", 0},
      {"123456789012345678901234567890.0.0", "123456789012345678901234567889.9.9", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-Z", "1.0.0-a", -1},  // ASCII order
      {"1.0.0-01", "0.0.1", -1},   // leading zero in a numeric identifier: invalid
      {"1.2-rc.1", "0.0.1", -1},   // short forms carry no pre-release
      {"1.2.3.4", "0.0.1", -1},
      {"1.2.", "0.0.1", -1},
      {"", "0.0.1", -1},
      {"v1.0.0", "0.0.1", -1},  // a second "v" makes it invalid
      {"1.0.0+", "0.0.1", -1},
      {"1.0.0+build.01", "1.0.0", 0},  // build identifiers may have leading zeros
      {"0.0.0", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped pair must give the opposite sign, which catches a rule applied to one side only;
    // equal pairs stay 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ErrLowVersionTest, MessageNamesRequestedThenCurrent) {
  Error error = Error::FromRecord(ErrLowVersion{"2.17.0", "2.18.0"});
  EXPECT_EQ(error.Message(), "update: Target version 2.17.0 is lower than current version 2.18.0");
  // The error still carries its record, so a caller can read the two versions without parsing the
  // message.
  ASSERT_NE(error.As<ErrLowVersion>(), nullptr);
  EXPECT_EQ(error.As<ErrLowVersion>()->Requested, "2.17.0");
}

TEST(TargetQueryTest, SortedKeysAndFormEscaping) {
  // A space becomes "+" and a real plus "%2B", so the two stay distinct; escaping "&" and "="
  // keeps the key's text from starting another parameter.
  EXPECT_EQ(encodeTargetQuery("HW 1/2", "k&y=+"),
            "agent_key=k%26y%3D%2B&arch=amd64&os=linux&uuid=HW+1%2F2");
}

// The lookup over the fake env: the osquery shell run answers UUID-1,
// the configuration names a key and the EU region, the pinned client is the
// fake service.
struct LookupFixture {
  static constexpr char kShellAnswer[] = R"([{"uuid":"UUID-1"}])";

  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // env that is given its path and is removed after it.
  testing::TempDir dir;
  testing::FakeEnv env{dir.path()};
  testing::FakeHttp http;

  LookupFixture() {
    // A root-owned program passes the shell run's vetting; the env answers for it.
    env.places.osqueryd = "/usr/bin/true";
    env.run_program = [](const exec::Command&) { return Result<std::string>(kShellAnswer); };
    helpers::ConfigResult read;
    read.config.AgentKey = "secret key";
    read.config.Region = regions::kEU;
    env.config = read;
    // The lambda holds this, so a fixture must not be copied or moved once built; each test uses a
    // local one.
    env.pinned_client = [this] { return http.ClientResult(); };
  }
  // Replaces the whole result, so the agent key and region set by the constructor are gone too.
  // Call it before GetTarget.
  void FailConfig() {
    helpers::ConfigResult read;
    read.error = Error::Plain("open /etc/zarvo.conf: no such file or directory");
    env.config = read;
  }
  void FailShell() {
    env.run_program = [](const exec::Command&) {
      return Result<std::string>(Fail(Error::Plain("exit status 3")));
    };
  }
};

TEST(GetTargetTest, AsksTheRegionsAgentApiAndDecodesAnyAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string version;
    std::string region;
    std::optional<std::string> error_part;
  };
  // The 502 case fails because its body is not JSON, not because of its status; the 500 case
  // decodes without error. An unset error_part expects success, otherwise the message must contain
  // it.
  const Case cases[] = {
      {200, R"({"target": "2.19.0"})", "2.19.0", "", std::nullopt},
      {200, R"({"target": "2.19.0", "region": "aus", "other": 1})", "2.19.0", "aus", std::nullopt},
      {500, R"({"target": ""})", "", "", std::nullopt},
      {200, R"({"region": "mars"})", "", "", "invalid region: mars"},
      {502, "<html>Bad gateway</html>", "", "", ""},
  };
  for (const auto& c : cases) {
    LookupFixture f;
    f.http.answers = {testing::FakeAnswer(c.status, c.body)};
    TargetAnswer answer = GetTarget(f.env, nullptr);
    EXPECT_EQ(answer.target.Version, c.version) << c.body;
    EXPECT_EQ(answer.target.Region.str(), c.region) << c.body;
    if (c.error_part) {
      ASSERT_TRUE(answer.error.has_value()) << c.body;
      EXPECT_NE(answer.error->Message().find(*c.error_part), std::string::npos)
          << answer.error->Message();
    } else {
      EXPECT_FALSE(answer.error.has_value()) << answer.error->Message();
    }
    // Checked for the failing cases as well, since decoding comes after the request. The URL
    // follows the configured region, whatever region the answer names.
    auto requests = f.http.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, regions::OsqueryURL(regions::kEU) +
                                   "/target?agent_key=secret+key&arch=amd64&os=linux&uuid=UUID-1");
  }
}

TEST(GetTargetTest, UnreadableConfigStillAsksWithTheDefaults) {
  LookupFixture f;
  f.FailConfig();
  f.http.answers = {testing::FakeAnswer(200, R"({"target": "2.18.0"})")};
  TargetAnswer answer = GetTarget(f.env, nullptr);
  EXPECT_FALSE(answer.error.has_value());
  ASSERT_EQ(f.http.Requests().size(), 1u);
  // The agent_key parameter is still sent, with nothing after its "=".
  EXPECT_EQ(f.http.Requests()[0].url, regions::OsqueryURL(regions::Region()) +
                                          "/target?agent_key=&arch=amd64&os=linux&uuid=UUID-1");
}

TEST(GetTargetTest, EarlierFailuresAreReturnedUnchangedAndSendNothing) {
  {
    LookupFixture f;
    f.FailShell();
    // Running the same failing step directly gives the expected message, so the test does not
    // depend on its wording.
    auto uuid = helpers::GetHardwareUUID(f.env, helpers::ShellDatabase::kNone);
    ASSERT_FALSE(uuid.has_value());
    TargetAnswer answer = GetTarget(f.env, nullptr);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->Message(), uuid.error().Message());
    EXPECT_TRUE(f.http.Requests().empty());
  }
  {
    LookupFixture f;
    // The UUID and configuration steps succeed here, and the lookup stops when it asks for the
    // client.
    f.env.pinned_client = []() -> Result<http::ClientPtr> {
      return Fail(Error::Plain("unable to parse certificate"));
    };
    TargetAnswer answer = GetTarget(f.env, nullptr);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->Message(), "unable to parse certificate");
  }
  {
    LookupFixture f;
    // Here the request reaches the client, and its transport error comes back as it is.
    f.http.answers = {testing::FakeAnswer::Transport("Get \"https://x/target\": refused")};
    TargetAnswer answer = GetTarget(f.env, nullptr);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->Message(), "Get \"https://x/target\": refused");
  }
}

TEST(GetTargetTest, APeerThatTricklesItsAnswerIsLeftAtTheRequestsDeadline) {
  using namespace std::chrono_literals;
  zarvo::testing::Watchdog bound(30s);
  // 3 bytes a second: far above the low-speed drop, a megabyte in four days.
  zarvo::testing::TrickleServer trickle;
  LookupFixture f;
  // Takes the place of the fixture's fake service with a client over a real one, so that the
  // deadline has to end an actual transfer.
  f.env.pinned_client = [&]() -> Result<http::ClientPtr> {
    auto real = helpers::MakeSystemTrustClient();
    if (!real) return Fail(real.error());
    return std::make_shared<zarvo::testing::RedirectingClient>(trickle.Base(), *real);
  };
  auto begin = std::chrono::steady_clock::now();
  // The short limit replaces the 60-second default to keep the test quick.
  TargetAnswer answer = GetTarget(f.env, nullptr, 1500ms);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_TRUE(answer.error->Is(ErrDeadlineExceeded)) << answer.error->Message();
  EXPECT_NE(answer.error->Message().find("/target?agent_key=******+key&"), std::string::npos)
      << answer.error->Message();
  EXPECT_EQ(trickle.Connections(), 1);
  // The lower bound, 100 ms under the limit, shows that the call did not fail early; the upper one
  // is far below the default, so ignoring the given limit would fail the test.
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 10s);
  // The shipped lookup is bounded too, generously.
  EXPECT_EQ(kTargetRequestTimeLimit, std::chrono::seconds(60));
}

}  // namespace
}  // namespace zarvo::update
