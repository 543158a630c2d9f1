#include "cli/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/buildflags/buildflags.h"

namespace zarvo::cli {
namespace {

// Records every call as one line of text.
class RecordingOperations : public Operations {
 public:
  // Calls in the order they were made, root checks included.
  std::vector<std::string> calls;
  // What the recorded configuration update returns. It is a success by default; the death test
  // sets a failure.
  Status config_update_result;

  void EnsureRoot(std::string_view c) override { calls.push_back("root " + std::string(c)); }
  void CheckRegistration(int n) override { calls.push_back(fmt("check-registration", n)); }
  Status UpdateConfigWithRegistrationKey(const std::string& code) override {
    calls.push_back("config-update " + code);
    return config_update_result;
  }
  void PrintConfig() override { calls.push_back("print-config"); }
  void Doctor() override { calls.push_back("doctor"); }
  void List(const Listing& listing, const ListQueryOutput& format) override {
    const char* name = format == ListQueryOutput::kJson    ? "json"
                       : format == ListQueryOutput::kCsv   ? "csv"
                       : format == ListQueryOutput::kTable ? "table"
                                                           : "unknown";
    calls.push_back("list " + listing.table_columns.back() + " " + name);
  }
  void Register(const std::string& key, const std::string& secret, const std::string& email,
                bool check) override {
    calls.push_back("register [" + key + "] [" + secret + "] [" + email + "] " +
                    (check ? "check" : "nocheck"));
  }
  void Reset() override { calls.push_back("reset"); }
  void Schedule() override { calls.push_back("schedule"); }
  void Start() override { calls.push_back("start"); }
  void ShowStatus() override { calls.push_back("status"); }
  void Stop() override { calls.push_back("stop"); }
  void Uninstall(bool deactivate, const std::string& secret) override {
    calls.push_back(std::string("uninstall ") + (deactivate ? "true" : "false") + " [" + secret +
                    "]");
  }
  void UpdateAuto() override { calls.push_back("update-auto"); }
  void UpdateToTarget(const std::string& t) override { calls.push_back("update-target " + t); }
  void ListAvailableVersions(const std::string& v) override { calls.push_back("versions " + v); }
  void ReportOperationLogs(const std::string& m, bool log) override {
    calls.push_back("telemetry " + m + (log ? " log" : ""));
  }

 private:
  static std::string fmt(const char* name, int n) {
    return std::string(name) + " " + std::to_string(n);
  }
};

// Runs one line through parser and Dispatch and returns the recorded calls. Words are split at
// whitespace, so no case can use a value with a space in it.
std::vector<std::string> DispatchLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  ParseOutcome outcome = ParseCommandLine(words, "v");
  // ASSERT_EQ can't be used in a function that returns a value. A refused line is reported here,
  // and Dispatch still runs on whatever was parsed.
  EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kRun) << line;
  RecordingOperations ops;
  Dispatch(outcome.parsed, ops);
  return ops.calls;
}

using Calls = std::vector<std::string>;

// A command line and the full list of calls it has to cause.
struct DispatchCase {
  const char* line;
  Calls expected;
};

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// Whole lists are compared, so an extra call, a missing root check or a root check after the
// operation fails the case.
TEST_P(DispatchTest, RootCheckThenOperationWithItsValues) {
  EXPECT_EQ(DispatchLine(GetParam().line), GetParam().expected);
}

// The "update" cases expect the build's version, not the "v" given to the parser, because Dispatch
// takes it from the build flags.
const std::string kVersion(buildflags::Version);

// The --attempts cases pin down the rules of AttemptsOption: "abc" and "0" become 1, while -1 and
// 21 are passed on unchanged. "--base64=" and "--target=" have to act as if the option were
// absent. The cases for status and update expect no root entry, so adding a root check to either
// in Dispatch means changing them too.
INSTANTIATE_TEST_SUITE_P(
    Commands, DispatchTest,
    ::testing::Values(
        DispatchCase{"check-registration", {"root check-registration", "check-registration 1"}},
        DispatchCase{"check-registration --attempts=abc",
                     {"root check-registration", "check-registration 1"}},
        DispatchCase{"check-registration --attempts=0",
                     {"root check-registration", "check-registration 1"}},
        DispatchCase{"check-registration --attempts=-1",
                     {"root check-registration", "check-registration -1"}},
        DispatchCase{"check-registration --attempts 21",
                     {"root check-registration", "check-registration 21"}},
        DispatchCase{"config", {"root config", "print-config"}},
        DispatchCase{"config update --base64=", {"root config", "print-config"}},
        DispatchCase{"config update --base64=Q09ERQ==", {"root config", "config-update Q09ERQ=="}},
        DispatchCase{"doctor --no-color", {"root doctor", "doctor"}},
        DispatchCase{"list packages", {"root list", "list version table"}},
        DispatchCase{"list encryption --json", {"root list", "list path json"}},
        DispatchCase{"list packages --csv", {"root list", "list version csv"}},
        DispatchCase{"register --secret=S --email=E",
                     {"root register", "register [] [S] [E] check"}},
        DispatchCase{"register --secret=S", {"root register", "register [] [S] [] check"}},
        DispatchCase{"register --registration-key=K",
                     {"root register", "register [K] [] [] check"}},
        DispatchCase{"reset", {"root reset", "reset"}},
        DispatchCase{"schedule", {"root schedule", "schedule"}},
        DispatchCase{"start", {"root start", "start"}}, DispatchCase{"status", {"status"}},
        DispatchCase{"stop", {"root stop", "stop"}},
        DispatchCase{"uninstall", {"root uninstall", "uninstall false []"}},
        DispatchCase{"uninstall --deactivate --secret=s", {"root uninstall", "uninstall true [s]"}},
        DispatchCase{"update", {"versions " + kVersion}},
        DispatchCase{"update --auto", {"update-auto"}},
        DispatchCase{"update --target=2.19.0", {"update-target 2.19.0"}},
        DispatchCase{"update --target=", {"versions " + kVersion}},
        DispatchCase{"telemetry --metadata={} --log", {"root telemetry", "telemetry {} log"}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so other characters become "_".
      // The index keeps names unique even if two lines differ only in punctuation: "config"
      // becomes "config_5" and "update --target=" becomes "update___target__25".
      std::string name;
      for (char c : std::string(info.param.line))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name + "_" + std::to_string(info.index);
    });

// EXPECT_EXIT runs the statement in a child process, so the fatal end doesn't take the test
// program with it. It checks the exit status 1 and matches the pattern against standard error.
TEST(DispatchDeathTest, FailedConfigUpdateEndsFatally) {
  ParseOutcome outcome = ParseCommandLine({"config", "update", "--base64=x"}, "v");
  RecordingOperations ops;
  // The error text has to appear unchanged after the prefix that Dispatch adds.
  ops.config_update_result = Fail(Error::Plain("failed to decode config: bad"));
  EXPECT_EXIT(Dispatch(outcome.parsed, ops), ::testing::ExitedWithCode(1),
              "Unable to set config failed to decode config: bad\n$");
}

}  // namespace
}  // namespace zarvo::cli
