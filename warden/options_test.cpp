/*
 * Runs ParseArguments over a table of command lines, comparing the kind and the beginning of the
 * text, and checks VersionText on its own. The version is passed in as plain text, so the results
 * do not depend on the build.
 */
#include "warden/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::warden {
namespace {

using Kind = Invocation::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(OptionsTest, OnlyNoArgumentsSupervises) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    const char* starts;  // the text's beginning
  };
  // The last case holds an escape byte, which must come back as "?" while the printable "[2Jx"
  // after it stays.
  const Case cases[] = {
      {{}, Kind::kSupervise, ""},
      {{"--version"}, Kind::kPrint, "2.18.0-(dev)\n"},
      {{"--help"}, Kind::kPrint, "Usage: warden [--help | --version]\n"},
      {{"--verbose"}, Kind::kUsageError, "warden: unexpected argument \"--verbose\"\n\nUsage:"},
      {{"--help", "--version"}, Kind::kUsageError, "warden: unexpected argument \"--version\""},
      {{"run", "--help"}, Kind::kUsageError, "warden: unexpected argument \"run\""},
      {{"\x1b[2Jx"}, Kind::kUsageError, "warden: unexpected argument \"?[2Jx\""},
  };
  for (const Case& c : cases) {
    // An empty list has no args[0] to show, hence the substitute label.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Invocation got = ParseArguments(c.args, "2.18.0-(dev)");
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_THAT(got.text, StartsWith(c.starts));
  }
  EXPECT_EQ(ParseArguments({"--version"}, "2.18.0").text, "2.18.0\n");
  EXPECT_THAT(ParseArguments({"--help"}, "v").text, HasSubstr("  --version  Show the version\n"));
}

TEST(OptionsTest, VersionTextNamesEnvironmentsOtherThanProduction) {
  EXPECT_EQ(VersionText("2.18.0", "prod"), "2.18.0");
  EXPECT_EQ(VersionText("2.18.0", "dev"), "2.18.0-(dev)");
}

}  // namespace
}  // namespace zarvo::warden
