/*
 * Runs tables of argument lists through ParseOptions and compares what comes back. The first test
 * takes lists that must lead to a run and checks the four parsed fields. The second takes help
 * requests and mistakes, where both the outcome and the whole printed text count.
 */
#include "extension/options.h"

#include <gtest/gtest.h>

namespace zarvo::extension {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(OptionsTest, AcceptsTheDaemonsWaysOfPassingOptions) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // One dash or two make no difference, and a value may follow "=" or be the next argument. In
  // "--socket=/a=b" the first "=" ends the name, so the value is "/a=b". Options not given stay
  // "", 0, 0 and false.
  const Case cases[] = {
      {{"--socket", "/var/zarvo/osquery.em", "--timeout", "3", "--interval", "3"},
       {"/var/zarvo/osquery.em", 3, 3, false}},
      {{"--verbose", "--socket", "/s", "--timeout", "10", "--interval", "5"}, {"/s", 10, 5, true}},
      {{"-socket=/s", "-timeout=-1", "-verbose=false"}, {"/s", -1, 0, false}},
      {{"--socket=/a=b", "-verbose=true", "--timeout", "0"}, {"/a=b", 0, 0, true}},
      {{}, {"", 0, 0, false}},
      {{"-socket", "/s", "rest", "--bogus"}, {"/s", 0, 0, false}},  // options end at "rest"
  };
  for (const Case& c : cases) {
    auto parsed = ParseOptions(c.args, "osquery-zarvo.ext");
    ASSERT_EQ(parsed.outcome, Outcome::kRun) << parsed.text;
    EXPECT_EQ(parsed.options.socket, c.want.socket);
    EXPECT_EQ(parsed.options.timeout_seconds, c.want.timeout_seconds);
    EXPECT_EQ(parsed.options.interval, c.want.interval);
    EXPECT_EQ(parsed.options.verbose, c.want.verbose);
  }
}

TEST(OptionsTest, HelpAndMistakesPrintTheOptionList) {
  // The program name passed to ParseOptions heads the list, and the options come in alphabetical
  // order.
  const std::string list =
      "Usage of osquery-zarvo.ext:\n  -interval int\n  -socket string\n  -timeout int\n"
      "  -verbose\n";
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string first_line;  // "" for help: the list alone
  };
  // Messages name the option with one dash even when two were typed. The twenty nines don't fit in
  // 64 bits and give the same parse error as "ten".
  const Case cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"--port", "1"}, Outcome::kUsageError, "flag provided but not defined: -port"},
      {{"--timeout", "ten"},
       Outcome::kUsageError,
       "invalid value \"ten\" for flag -timeout: parse error"},
      {{"--interval=3s"},
       Outcome::kUsageError,
       "invalid value \"3s\" for flag -interval: parse error"},
      {{"--timeout=99999999999999999999"},
       Outcome::kUsageError,
       "invalid value \"99999999999999999999\" for flag -timeout: parse error"},
      {{"--socket"}, Outcome::kUsageError, "flag needs an argument: -socket"},
      {{"--verbose=maybe"},
       Outcome::kUsageError,
       "invalid boolean value \"maybe\" for -verbose: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto parsed = ParseOptions(c.args, "osquery-zarvo.ext");
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.text, c.first_line.empty() ? list : c.first_line + "\n" + list);
  }
}

}  // namespace
}  // namespace zarvo::extension
