#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "cli/usage.h"
#include "foundation/regions/regions.h"

namespace zarvo::cli {
namespace {

using Kind = ParseOutcome::Kind;
using ::testing::StartsWith;

// Extraction with >> skips runs of whitespace, so an empty line gives no words at all and no word
// can be empty or hold a space. There is no quoting; a value with a space in it needs its own word
// list.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

ParseOutcome Parse(const std::string& line) { return ParseCommandLine(Split(line), "2.18.0"); }

TEST(UsageTest, TextIsTheHelpScreen) {
  const std::string& text = UsageText();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The indices below count from zero, so lines[27] is the last line. Adding or removing a usage
  // line shifts the later indices, which then have to be moved together with this count.
  ASSERT_EQ(lines.size(), 28u);  // 27 lines plus the registration-key usage line
  EXPECT_EQ(lines[0], "zarvo-cli [command]");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[10], "  zarvo-cli register --registration-key=<key>");
  EXPECT_EQ(lines[19], "  zarvo-cli -h | --help");
  EXPECT_EQ(lines[20], "Options:");
  // The web address stands on a continuation line, indented by 30 spaces to line up with the
  // option descriptions. It is built from the default region here, so the check follows that
  // address.
  EXPECT_EQ(lines[25], std::string(30, ' ') + regions::ZarvoURL(regions::Region()) +
                           "/computers?tab=unmonitored");
  EXPECT_EQ(lines[27], "  --version                   Show the current version");
  // getline gives 28 lines with or without a final line feed, so the count above can't notice one.
  // The parser's output is compared with UsageText() plus "\n", which would otherwise end in a
  // blank line.
  EXPECT_NE(text.back(), '\n');
  // Option descriptions start in the 31st column.
  EXPECT_EQ(lines[21].find("Show this screen."), 30u);
}

// The section is the part that refusals print. It has to end right after the help line, as the
// refusal text adds its own line feed.
TEST(UsageTest, UsageSectionRunsFromUsageToHelpLine) {
  std::string section = UsageSection();
  EXPECT_THAT(section, StartsWith("Usage:\n  zarvo-cli check-registration"));
  EXPECT_TRUE(section.ends_with("  zarvo-cli -h | --help"));
}

TEST(CommandLineTest, HelpAndVersionAnywhere) {
  // "--foo --help" shows that a help request wins even next to an option the usage text doesn't
  // know.
  for (const char* line : {"--help", "-h", "status --help", "stop -h", "--foo --help"}) {
    ParseOutcome outcome = Parse(line);
    EXPECT_EQ(outcome.kind, Kind::kExitOutput) << line;
    EXPECT_EQ(outcome.text, UsageText() + "\n") << line;
  }
  // "--ver" counts as --version because long options may be shortened to a prefix.
  for (const char* line : {"--version", "status --version", "--ver"}) {
    ParseOutcome outcome = Parse(line);
    EXPECT_EQ(outcome.kind, Kind::kExitOutput) << line;
    EXPECT_EQ(outcome.text, "2.18.0\n") << line;
  }
  EXPECT_EQ(Parse("--help --version").text, UsageText() + "\n");  // help is tested first
}

// One refused command line with the message expected before the Usage section. The complaint
// carries its own line feed, since the two are joined with nothing between them.
struct Refusal {
  const char* line;
  const char* complaint;  // "" = only the Usage section
};

class RefusedCommandLineTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedCommandLineTest, PrintsUsageSectionAndExitsOne) {
  ParseOutcome outcome = Parse(GetParam().line);
  EXPECT_EQ(outcome.kind, Kind::kExitUsage);
  EXPECT_EQ(outcome.text, std::string(GetParam().complaint) + UsageSection() + "\n");
}

// The cases cover alternatives that exclude each other (--json with --csv, a registration key with
// a secret, --auto with --target), options that need a partner (--deactivate and --secret for
// uninstall, --email without a secret) and incomplete commands such as "list". The last two end in
// an option whose value is missing, and only these expect a complaint line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLineTest,
    ::testing::Values(Refusal{"", ""}, Refusal{"bogus", ""},
                      Refusal{"list packages --json --csv", ""}, Refusal{"list", ""},
                      Refusal{"stop --no-color", ""}, Refusal{"uninstall --deactivate", ""},
                      Refusal{"uninstall --secret=s", ""},
                      Refusal{"register --registration-key=k --secret=s", ""},
                      Refusal{"register --email=e", ""},
                      Refusal{"update --auto --target=2.0.0", ""},
                      Refusal{"check-registration --attempts", "--attempts requires an argument\n"},
                      Refusal{"telemetry --metadata", "--metadata requires an argument\n"}));

TEST(CommandLineTest, ValuesFlagsAndPrefixes) {
  // The shortened --att is stored under its full name, so the commands look up "--attempts"
  // however it was typed.
  ParseOutcome outcome = Parse("check-registration --att 3");
  ASSERT_EQ(outcome.kind, Kind::kRun);
  EXPECT_TRUE(outcome.parsed.Flag("check-registration"));
  EXPECT_EQ(outcome.parsed.Value("--attempts"), "3");

  // Options may come before the command word, and a value may follow "=" or be the next word.
  outcome = Parse("--secret=S register --email E");
  ASSERT_EQ(outcome.kind, Kind::kRun);
  EXPECT_TRUE(outcome.parsed.Flag("register"));
  EXPECT_EQ(outcome.parsed.Value("--secret"), "S");
  EXPECT_EQ(outcome.parsed.Value("--email"), "E");
  EXPECT_EQ(outcome.parsed.Value("--registration-key"), "");
  EXPECT_EQ(outcome.parsed.Value("--not-an-option"), "");
  EXPECT_FALSE(outcome.parsed.Flag("--not-an-option"));

  outcome = Parse("register --registration-key=KEY");
  ASSERT_EQ(outcome.kind, Kind::kRun);
  EXPECT_EQ(outcome.parsed.Value("--registration-key"), "KEY");

  // Both command words are set here. Dispatch therefore has to test "config" before "update", or
  // this line would run the update command.
  outcome = Parse("config update --base64=");
  ASSERT_EQ(outcome.kind, Kind::kRun);
  EXPECT_TRUE(outcome.parsed.Flag("config"));
  EXPECT_TRUE(outcome.parsed.Flag("update"));
  EXPECT_EQ(outcome.parsed.Value("--base64"), "");

  outcome = Parse("doctor --no-color");
  ASSERT_EQ(outcome.kind, Kind::kRun);
  EXPECT_TRUE(outcome.parsed.Flag("--no-color"));

  outcome = Parse("uninstall --deactivate --secret=s");
  ASSERT_EQ(outcome.kind, Kind::kRun);
  EXPECT_TRUE(outcome.parsed.Flag("--deactivate"));
}

// The quick answers for the most frequent command lines must be what the
// usage text gives, for every command word and option it names.
TEST(CommandLineTest, FrequentCommandLinesAgreeWithTheUsageText) {
  // The comparison below sees only the names in this list. A new command word or option has to be
  // added here, or a difference between the two parsers in that name goes unnoticed.
  const std::vector<std::string> names = {"check-registration",
                                          "config",
                                          "update",
                                          "doctor",
                                          "list",
                                          "encryption",
                                          "packages",
                                          "register",
                                          "reset",
                                          "schedule",
                                          "start",
                                          "status",
                                          "stop",
                                          "uninstall",
                                          "telemetry",
                                          "--attempts",
                                          "--base64",
                                          "--no-color",
                                          "--json",
                                          "--csv",
                                          "--secret",
                                          "--email",
                                          "--registration-key",
                                          "--deactivate",
                                          "--target",
                                          "--auto",
                                          "--metadata",
                                          "--log",
                                          "--help",
                                          "--version"};
  for (const char* line : {"--version", "status"}) {
    SCOPED_TRACE(line);
    auto quick = ParseFrequentCommandLine(Split(line), "2.18.0");
    // Stops the test before quick is dereferenced below.
    ASSERT_TRUE(quick.has_value());
    ParseOutcome full = ParseWithUsageText(Split(line), "2.18.0");
    EXPECT_EQ(quick->kind, full.kind);
    EXPECT_EQ(quick->text, full.text);
    for (const auto& name : names) {
      EXPECT_EQ(quick->parsed.Flag(name), full.parsed.Flag(name)) << name;
      EXPECT_EQ(quick->parsed.Value(name), full.parsed.Value(name)) << name;
      EXPECT_EQ(quick->parsed.Given(name), full.parsed.Given(name)) << name;
    }
  }
  // Near misses have to yield no value, so that the full parser decides them: an added option,
  // shortened words, a repeated command word, and help.
  for (const char* line : {"", "status --json", "--ver", "stat", "status status", "--help"}) {
    EXPECT_FALSE(ParseFrequentCommandLine(Split(line), "2.18.0").has_value()) << line;
  }
}

// The values are found before any parse, by spelling alone: every form the
// parser takes (attached, next argument, shortened name) and nothing else.
TEST(CommandLineTest, SecretValuesAreOverwrittenInTheArgumentMemory) {
  struct Case {
    std::string line;
    std::string scrubbed;
  };
  const Case cases[] = {
      {"register --secret=s3cr3t --email=a@b.c", "register --secret=****** --email=a@b.c"},
      {"register --secret s3cr3t --email s3cr3t@b.c",
       "register --secret ****** --email s3cr3t@b.c"},
      {"register --sec=s3cr3t", "register --sec=******"},
      {"register --s s3cr3t", "register --s ******"},
      {"register --registration-key=KEY", "register --registration-key=***"},
      {"register --registration-key --secret", "register --registration-key ********"},
      {"config update --base64=e30=", "config update --base64=****"},
      {"config update --base64 --json", "config update --base64 ******"},
      {"config update --base64=", "config update --base64="},
      {"uninstall --deactivate --secret=-", "uninstall --deactivate --secret=*"},
      {"register --email=--secret=x", "register --email=--secret=x"},
      {"check-registration --attempts=3 -- --secret",
       "check-registration --attempts=3 -- --secret"},
      {"register --secret", "register --secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<std::string> words = Split(c.line);
    std::vector<std::string> memory = {"zarvo-cli"};
    memory.insert(memory.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& word : memory) argv.push_back(word.data());
    // The copy the parse reads is the command line as given.
    EXPECT_EQ(TakeArguments(static_cast<int>(argv.size()), argv.data()), words);
    std::string shown;
    for (size_t i = 1; i < argv.size(); ++i) shown += (i > 1 ? " " : "") + std::string(argv[i]);
    EXPECT_EQ(shown, c.scrubbed);
  }
}

// Standard input replaced by a pipe holding `input` for one scope.
class StandardInput {
 public:
  explicit StandardInput(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // What is left unread.
  std::string Rest() {
    std::string rest;
    char buffer[256];
    for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
    return rest;
  }

 private:
  int saved_ = -1;
};

TEST(CommandLineTest, DashTakesTheSecretFromOneLineOfStandardInput) {
  struct Case {
    std::string line;
    std::string option;
    std::string input;
    std::string value;
    std::string rest;
  };
  const Case cases[] = {
      {"register --secret=- --email=a@b.c", "--secret", "s3cr3t\nnext\n", "s3cr3t", "next\n"},
      {"uninstall --deactivate --secret -", "--secret", "s3cr3t\r\n", "s3cr3t", ""},
      {"register --registration-key=-", "--registration-key", "KEY", "KEY", ""},
      {"config update --base64=-", "--base64", "e30=\n", "e30=", ""},
      // Only the value "-" itself is read; other values stay as given.
      {"register --secret=-x --email=-", "--secret", "unread\n", "-x", "unread\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParseOutcome outcome = Parse(c.line);
    ASSERT_EQ(outcome.kind, Kind::kRun);
    StandardInput input(c.input);
    ReadSecretsFromStandardInput(outcome.parsed);
    EXPECT_EQ(outcome.parsed.Value(c.option), c.value);
    EXPECT_EQ(input.Rest(), c.rest);
  }
  ParseOutcome email = Parse("register --secret=s --email=-");
  StandardInput input("x\n");
  ReadSecretsFromStandardInput(email.parsed);
  EXPECT_EQ(email.parsed.Value("--email"), "-");
}

TEST(CommandLineDeathTest, DashWithoutALineIsFatal) {
  for (const std::string& input :
       {std::string(), std::string("\n"), std::string("\r\n"), std::string(20000, 'k')}) {
    SCOPED_TRACE(input.size());
    EXPECT_EXIT(
        {
          ParseOutcome outcome = Parse("config update --base64=-");
          StandardInput stdin_pipe(input);
          ReadSecretsFromStandardInput(outcome.parsed);
        },
        ::testing::ExitedWithCode(1), "Unable to read --base64 from standard input");
  }
}

}  // namespace
}  // namespace zarvo::cli
