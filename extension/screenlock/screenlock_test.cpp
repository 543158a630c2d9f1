/*
 * Checks the screen-lock table with a fake command runner in place of launchctl. FakeRunner hands
 * out a closure that logs each call and looks up a prepared answer by user id, so the tests can
 * inspect both the rows returned and the commands that would have run. The cases cover a mixed
 * list of users, queries without a user, and the wrapping of errors from a single run.
 */
#include "extension/screenlock/screenlock.h"

#include <gtest/gtest.h>

namespace zarvo::screenlock {
namespace {

using extension::Constraint;
using extension::Constraints;
using extension::Row;

// A runner that records each run and answers per uid.
struct FakeRunner {
  std::map<std::string, Result<std::string>> answers;  // by uid
  // The same index in runs, programs and deadlines refers to the same call.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> programs;
  std::vector<std::optional<Context::Clock::time_point>> deadlines;

  CommandRunner Runner() {
    // The closure writes into this object, which must therefore outlive the runner.
    return [this](const Context& context, const std::string& program,
                  const std::vector<std::string>& args) -> Result<std::string> {
      programs.push_back(program);
      runs.push_back(args);
      deadlines.push_back(context.Deadline());
      // The user id is the second argument, after "asuser". An id with no prepared answer acts
      // like a command that failed.
      auto answer = answers.find(args.at(1));
      if (answer == answers.end()) return Fail(Error::New("exit status 1"));
      return answer->second;
    };
  }
};

TEST(ScreenlockTest, RunsOsqueryAsEachSelectedUser) {
  FakeRunner fake;
  fake.answers.emplace("500", R"([{"enabled":"1","grace_period":"5"}])");
  fake.answers.emplace(
      "501", R"([{"enabled":"0","grace_period":"0"},{"enabled":"1","grace_period":"60"}])");
  fake.answers.emplace("502", std::string("not json"));
  fake.answers.emplace("503", std::string(R"([{"enabled":1}])"));  // not all texts
  // Nine constraints lead to five runs. 500 and 501 give rows; 502, 503 and 504 run but fail
  // through bad JSON, a number instead of a text, and a failed command. The last four are not
  // plain user ids and never reach the runner.
  Constraints constraints = {
      {"uid",
       {Constraint{4, "500"}, Constraint{2, "501"}, Constraint{2, "502"}, Constraint{2, "503"},
        Constraint{2, "504"}, Constraint{2, "501; rm -rf /"}, Constraint{2, "-1"},
        Constraint{2, "99999999999"}, Constraint{2, ""}}}};
  // Taken before the call, this gives the lower bound for the deadlines; the clock read in the
  // loop below gives the upper one.
  const auto before = Context::Clock::now();
  auto rows = MacosScreenlockGenerateWith(Context::Background(), constraints, fake.Runner());
  ASSERT_TRUE(rows) << rows.error().Message();
  const std::vector<Row> want = {
      {{"enabled", "1"}, {"grace_period", "5"}, {"uid", "500"}},
      {{"enabled", "0"}, {"grace_period", "0"}, {"uid", "501"}},
      {{"enabled", "1"}, {"grace_period", "60"}, {"uid", "501"}},
  };
  EXPECT_EQ(*rows, want);

  // Only plain user ids reach the command line; the failing ones are skipped silently.
  ASSERT_EQ(fake.runs.size(), 5u);
  EXPECT_EQ(fake.runs[0],
            (std::vector<std::string>{"asuser", "500", "/var/zarvo/osqueryd", "--config_path",
                                      "/dev/null", "--disable_events", "--disable_database",
                                      "--disable_audit", "--ephemeral", "-S", "--json",
                                      "select enabled, grace_period from screenlock"}));
  for (size_t i = 0; i < fake.runs.size(); ++i) {
    EXPECT_EQ(fake.programs[i], "launchctl");
    ASSERT_TRUE(fake.deadlines[i].has_value());
    EXPECT_LE(*fake.deadlines[i], Context::Clock::now() + kUserRunTimeout);
    EXPECT_GE(*fake.deadlines[i], before + kUserRunTimeout);
  }
}

TEST(ScreenlockTest, RequiresAUidConstraint) {
  FakeRunner fake;
  // Three ways to lack a user: no constraints, a uid entry with an empty list, and a constraint on
  // another column.
  const Constraints cases[] = {{}, {{"uid", {}}}, {{"enabled", {Constraint{2, "1"}}}}};
  for (const auto& constraints : cases) {
    auto rows = MacosScreenlockGenerateWith(Context::Background(), constraints, fake.Runner());
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().Message(), "The zarvo_macos_screenlock table requires a UID");
  }
  // The query is refused before the runner is called.
  EXPECT_TRUE(fake.runs.empty());
}

TEST(ScreenlockTest, UserRunFailuresAreWrapped) {
  FakeRunner fake;
  // This is valid JSON, but its element is a number where a row object is needed, so the
  // conversion fails rather than the parsing.
  fake.answers.emplace("7", std::string("[1]"));
  EXPECT_EQ(screenlockForUID(Context::Background(), "8", fake.Runner()).error().Message(),
            "running osquery: exit status 1");
  auto bad = screenlockForUID(Context::Background(), "7", fake.Runner());
  ASSERT_FALSE(bad);
  // What follows the prefix is the JSON library's own wording, so it isn't compared.
  EXPECT_TRUE(bad.error().Message().starts_with("unmarshalling json: ")) << bad.error().Message();
}

}  // namespace
}  // namespace zarvo::screenlock
