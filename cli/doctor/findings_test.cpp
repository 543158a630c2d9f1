/*
 * Checks the exact bytes each finding produces in both colour modes, and which logger calls reach
 * the output. Findings write to a string stream, and Init picks the mode before anything is
 * printed. Each test ends by turning colours back on, because the mode outlives the test.
 */
#include "cli/doctor/findings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/output.h"

namespace zarvo::cli::doctor {
namespace {

// no_color goes to Init as it is, and want is the whole output including the line feed.
struct FindingCase {
  const char* name;
  bool no_color;
  std::function<void(Findings&)> print;
  std::string want;
};

TEST(FindingsTest, EachKindInBothColourModes) {
  const FindingCase cases[] = {
      {"error colour", false, [](Findings& f) { f.checkupError("bad"); }, "\x1b[31mbad\x1b[0m\n"},
      {"error plain", true, [](Findings& f) { f.checkupError("bad"); }, "ERROR: bad\n"},
      {"warning colour", false, [](Findings& f) { f.checkupWarning("hm"); },
       "\x1b[33m\xe2\x9a\xa0\xef\xb8\x8f  hm\x1b[0m\n"},
      {"warning plain", true, [](Findings& f) { f.checkupWarning("hm"); }, "WARNING: hm\n"},
      {"healthy colour", false, [](Findings& f) { f.checkupHealthy("ok"); },
       "\x1b[36m\xe2\x9c\x85  ok\x1b[0m\n"},
      {"healthy plain", true, [](Findings& f) { f.checkupHealthy("ok"); }, "SUCCESS: ok\n"},
      {"key/value colour", false, [](Findings& f) { f.checkupKeyValue("Region", "eu"); },
       "    Region: eu\n"},
      {"key/value plain", true, [](Findings& f) { f.checkupKeyValue("Region", "eu"); },
       "INFO: Region: eu\n"},
      {"empty value colour", false, [](Findings& f) { f.checkupKeyValue("Owner email", ""); },
       "    Owner email: [none]\n"},
      {"empty value plain", true, [](Findings& f) { f.checkupKeyValue("Owner email", ""); },
       "INFO: Owner email: [none]\n"},
      // Texts are printed as they are, never taken as formats.
      {"percent stays", true, [](Findings& f) { f.checkupKeyValue("k%s", "{}%d"); },
       "INFO: k%s: {}%d\n"},
  };
  for (const FindingCase& c : cases) {
    // The mode must be set before print, which is when it is read; a new stream for each case
    // keeps the texts apart.
    Init(c.no_color);
    std::ostringstream out;
    Findings findings(out);
    c.print(findings);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
  Init(false);
}

// Four calls give two lines: the error and the error string. The key/value pairs, the plain log
// call and the absent error leave no trace, not even an empty line.
TEST(FindingsTest, CheckupLoggerTurnsErrorsIntoFindingsAndDropsTheRest) {
  Init(true);
  std::ostringstream out;
  Findings findings(out);
  helpers::LoggerPtr logger = NewCheckupLogger(findings);
  logger->Error(Error::Plain("open /etc/zarvo.conf: permission denied"),
                {"path", "/etc/zarvo.conf"});
  logger->ErrorString("config is not owned by root", {"uid", 1000});
  logger->Log({"msg", "read config", "path", "/etc/zarvo.conf"});
  logger->Error(std::nullopt);
  EXPECT_EQ(out.str(),
            "ERROR: open /etc/zarvo.conf: permission denied\n"
            "ERROR: config is not owned by root\n");
  Init(false);
}

}  // namespace
}  // namespace zarvo::cli::doctor
