// Every place that prints outside text shows its controls escaped and its
// invalid bytes replaced: one hostile text fed to each of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/check_registration.h"
#include "cli/deactivate.h"
#include "cli/doctor/checkups.h"
#include "cli/doctor/findings.h"
#include "cli/inventory.h"
#include "cli/output.h"
#include "cli/update_commands.h"
#include "foundation/terminate/terminate.h"
#include "foundation/text/terminal_safe.h"
#include "tests/support/fake_env.h"
#include "tests/support/fake_http.h"
#include "tests/support/recording_reporter.h"
#include "update/targets.h"

namespace zarvo::cli {
namespace {

using ::testing::HasSubstr;

// A window title, a cleared screen, a C1 control sequence introducer and
// a byte that is not UTF-8; in JSON (which cannot carry the last) escaped.
const std::string kHostile =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m\xff";
const std::string kHostileJson = R"(\u001b]0;owned\u0007\u001b[2J\u009b31m)";
const std::string kShown = "\\x1b]0;owned\\x07\\x1b[2J\\u009b31m";

helpers::ConfigResult FullConfig() {
  helpers::ConfigResult read;
  read.config.AgentKey = "ORG-SECRET-12345";
  read.config.OwnerEmail = "owner@example.com";
  read.config.Region = regions::kEU;
  return read;
}

// A program that passes the vetting; the fake env answers its run.
constexpr char kVettedProgram[] = "/bin/true";

// An installation whose service answers come from `http`, enrolled with a
// node key, whose osquery shell names a hardware UUID.
void DoctorEnv(testing::FakeEnv& env, testing::FakeHttp& http) {
  env.config = FullConfig();
  // The fake is held by reference and asked when the client is requested, so a case can set
  // http.answers after this function returns. In exchange http has to live until the checkup is
  // done.
  env.pinned_client = [&http] { return http.ClientResult(); };
  env.osquery.AnswerRow("select node_key from osquery_info;", {{"node_key", "NODE-KEY-0042"}});
  env.places.osqueryd = kVettedProgram;
  env.run_program = [](const exec::Command&) {
    return Result<std::string>(R"([{"uuid":"HW-UUID"}])");
  };
}

TEST(TerminalOutputTest, OutsideTextIsShownEscapedWhereverItIsPrinted) {
  // Colour is off for the whole process here. A painted line holds real escape bytes and would
  // fail the TerminalSafe comparison in the loop below even with its outside text escaped.
  Init(true);
  // The listing case offers a .deb path, and the listing skips paths of another package type.
  update::InitPackageType(std::string("deb"));
  // Each print builds its own fakes and returns the text it collected, so no case sees the answers
  // or output of another.
  struct Case {
    const char* place;
    std::function<std::string()> print;
    std::string shown;  // how the hostile text appears
  };
  const Case cases[] = {
      {"doctor: the domain name",
       [] {
         testing::FakeEnv env;
         testing::FakeHttp http;
         DoctorEnv(env, http);
         http.answers = {{200, R"({"isEnrolled":true,"domainName":")" + kHostileJson +
                                   R"(","userEmail":"o@e.c"})"}};
         std::ostringstream out;
         doctor::Findings findings(out);
         (void)doctor::checkZarvoEndpointMetadata(env, findings);
         return out.str();
       },
       kShown},
      // The target comes in JSON, which cannot carry the invalid byte.
      {"doctor: the target version",
       [] {
         testing::FakeEnv env;
         testing::FakeHttp http;
         DoctorEnv(env, http);
         http.answers = {{200, R"({"target":")" + kHostileJson + R"("})"}};
         std::ostringstream out;
         doctor::Findings findings(out);
         (void)doctor::checkVersion(env, "2.18.0", "prod", findings);
         return out.str();
       },
       kShown},
      {"doctor: an HTTP reason phrase",
       [] {
         testing::FakeEnv env;
         testing::FakeHttp http;
         DoctorEnv(env, http);
         // A reason phrase is not JSON and can carry the invalid byte, so this case also expects
         // the replacement character at the end.
         http.answers = {testing::FakeAnswer(500, "{}").WithStatus("500 " + kHostile)};
         std::ostringstream out;
         doctor::Findings findings(out);
         (void)doctor::checkZarvoEndpointMetadata(env, findings);
         return out.str();
       },
       "500 " + kShown + "\xef\xbf\xbd"},
      {"check-registration: the service's error code",
       [] {
         testing::FakeHttp http;
         http.answers = {{403, R"({"status":")" + kHostileJson + R"("})"}};
         testing::FakeEnv env;
         env.osquery.AnswerRow("select uuid from osquery_info;", {{"uuid", "DEVICE-UUID"}});
         env.osquery.AnswerRow("select node_key from osquery_info;",
                               {{"node_key", "NODE-KEY-0042"}});
         env.config = FullConfig();
         env.pinned_client = [&] { return http.ClientResult(); };
         std::ostringstream out;
         (void)RunRegistrationCheck(1, env, out, std::chrono::seconds(5));
         return out.str();
       },
       "error code " + kShown},
      {"uninstall --deactivate: the GraphQL error, as the fatal line shows it",
       [] {
         testing::FakeHttp http;
         http.answers = {
             {200, R"({"data":null,"errors":[{"message":")" + kHostileJson + R"("}]})"}};
         testing::FakeEnv env;
         env.osquery.AnswerRow("select node_key from osquery_info;",
                               {{"node_key", "NODE-KEY-0042"}});
         env.config = FullConfig();
         env.system_trust_client = [&] { return http.ClientResult(); };
         std::ostringstream out;
         Status deactivated = Deactivate(env, "SECRET", out);
         // Deactivate returns its error instead of ending the process, so the case builds the
         // fatal line itself. Joining it to the printed output puts both under the same checks.
         return out.str() + (deactivated ? "" : FatalLine(deactivated.error().Message(), 0));
       },
       "graphql: " + kShown},
      {"a fatal line: an HTTP reason phrase in an error",
       [] { return FatalLine("Get \"https://x/target\": 503 " + kHostile, 0); },
       "503 " + kShown + "\xef\xbf\xbd"},
      {"update: a signed target path in the listing",
       [] {
         // The hostile text sits inside the version segment of the path, so it is extracted as
         // part of the version and reaches the Version column.
         update::TargetFiles targets = {
             {"versions/2.18.0" + kHostile + "/zarvo-amd64.deb", {1000, {}, {}}}};
         std::ostringstream out;
         auto open = [&]() -> Result<std::unique_ptr<update::Updater>> {
           struct Lister : update::Updater {
             // A local struct cannot use the local variables of the function around it, so the
             // list is copied into this member after construction.
             update::TargetFiles targets;
             Status Close() override { return {}; }
             Result<update::TargetFiles> ListTargets(std::string_view) override { return targets; }
             Status DoUpdate(std::string_view, bool, helpers::LoggerPtr) override { return {}; }
           };
           auto lister = std::make_unique<Lister>();
           lister->targets = targets;
           return std::unique_ptr<update::Updater>(std::move(lister));
         };
         testing::RecordingReporter reporter;
         (void)UpdateListAvailableTargets("2.18.0", open, reporter, "ROOT", out);
         return out.str();
       },
       "2.18.0" + kShown + "\xef\xbf\xbd"},
      {"list: a table",
       [] {
         // The expected text is just the leading word, so for the table it is the TerminalSafe
         // comparison in the loop that shows the controls are gone.
         return formatQueryRowsTable({{{"name", "mnt " + kHostile}}}, {"name"});
       },
       "mnt"},
      {"list: CSV",
       [] {
         return formatQueryRowsCSV({{{"name", kHostile}}}, {"name"});
       },
       kShown + "\xef\xbf\xbd"},
      {"list: JSON",
       [] {
         return *formatQueryRowsJSON({{{"name", kHostile}}});
       },
       R"(\u001b]0;owned\u0007\u001b[2J\u009b31m)"
       "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    const std::string printed = c.print();
    // This check also proves that something was printed, since empty output would pass the next
    // one. That one relies on TerminalSafe leaving newlines and already escaped text alone, while
    // a raw escape byte would come back as \x1b and differ.
    EXPECT_THAT(printed, HasSubstr(c.shown));
    // Nothing is left that a terminal would act on.
    EXPECT_EQ(helpers::TerminalSafe(printed), printed);
  }
  // A failed EXPECT does not leave the function, so colour is switched back on for later tests in
  // this process even then.
  Init(false);
}

// The programs' own colours are painted after the outside text is made safe.
TEST(TerminalOutputTest, OwnColoursStay) {
  Init(false);
  std::ostringstream out;
  doctor::Findings findings(out);
  findings.checkupError("bad \x1b[2J");
  // The real escape bytes left are the red before the text and the reset after it; the one from
  // the message is now four visible characters. Escaping after painting would have turned the
  // colour codes into text as well.
  EXPECT_EQ(out.str(), "\x1b[31mbad \\x1b[2J\x1b[0m\n");
}

}  // namespace
}  // namespace zarvo::cli
