/*
 * Tests the screen-lock table without launchctl or osqueryd: a fake runner stands in for the
 * command and records what it was asked to run. The cases cover the command line and its deadline,
 * the texts refused as user ids, the error wording and the limit on ids per query. The last test
 * drives SoftCheckedRunner itself from several threads and does start real echo processes.
 */
#include "extension/screenlock/screenlock.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/exec/vetting.h"

namespace zarvo::screenlock {
namespace {

using extension::Constraint;
using extension::Constraints;
using extension::Row;

// A runner that records each run and answers per uid.
struct FakeRunner {
  std::map<std::string, Result<std::string>> answers;  // by uid
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> programs;
  std::vector<std::optional<Context::Clock::time_point>> deadlines;

  // The returned function keeps a pointer to this object, so the fake must outlive it.
  CommandRunner Runner() {
    return [this](const Context& context, const std::string& program,
                  const std::vector<std::string>& args) -> Result<std::string> {
      programs.push_back(program);
      runs.push_back(args);
      deadlines.push_back(context.Deadline());
      // The uid is the second argument, after "asuser". A uid without an entry acts as a command
      // that failed.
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
  // The first five ids are run, and 502, 503 and 504 fail in three ways: malformed JSON, a value
  // that is not a text, and a failed command. The other four never run: one has foreign
  // characters, one a sign, one eleven digits and one is empty. The operator number differs for
  // "500" and makes no difference.
  Constraints constraints = {
      {"uid",
       {Constraint{4, "500"}, Constraint{2, "501"}, Constraint{2, "502"}, Constraint{2, "503"},
        Constraint{2, "504"}, Constraint{2, "501; rm -rf /"}, Constraint{2, "-1"},
        Constraint{2, "99999999999"}, Constraint{2, ""}}}};
  // Taken before the runs so that each deadline can be pinned between two bounds: no earlier than
  // this moment plus the limit, and no later than the time of the check plus the limit.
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
  // No constraints at all, a uid entry with an empty list, and a constraint on another column
  // only. Each must fail before any command is run.
  const Constraints cases[] = {{}, {{"uid", {}}}, {{"enabled", {Constraint{2, "1"}}}}};
  for (const auto& constraints : cases) {
    auto rows = MacosScreenlockGenerateWith(Context::Background(), constraints, fake.Runner());
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().Message(), "The zarvo_macos_screenlock table requires a UID");
  }
  EXPECT_TRUE(fake.runs.empty());
}

TEST(ScreenlockTest, UserRunFailuresAreWrapped) {
  FakeRunner fake;
  // Valid JSON, but its element is a number where an object is needed, so the conversion fails
  // rather than the parsing.
  fake.answers.emplace("7", std::string("[1]"));
  EXPECT_EQ(screenlockForUID(Context::Background(), "8", fake.Runner()).error().Message(),
            "running osquery: exit status 1");
  auto bad = screenlockForUID(Context::Background(), "7", fake.Runner());
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the rest is the JSON library's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("unmarshalling json: ")) << bad.error().Message();
}

TEST(ScreenlockTest, OneQueryLooksAtNoMoreThan64Uids) {
  FakeRunner fake;
  std::vector<Constraint> many;
  // Comes first to show that a skipped text does not use up one of the 64 places: the ids 0 to 63
  // still all run.
  many.push_back(Constraint{2, "not a uid"});
  for (int uid = 0; uid < 1000; ++uid) many.push_back(Constraint{2, std::to_string(uid)});
  fake.answers.emplace("63", R"([{"enabled":"1","grace_period":"5"}])");
  // This answer must not show up: 64 is the 65th valid id, one past the limit.
  fake.answers.emplace("64", R"([{"enabled":"1","grace_period":"5"}])");
  auto rows = MacosScreenlockGenerateWith(Context::Background(), {{"uid", many}}, fake.Runner());
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(fake.runs.size(), 64u);
  EXPECT_EQ(fake.runs.front().at(1), "0");
  EXPECT_EQ(fake.runs.back().at(1), "63");
  const std::vector<Row> want = {{{"enabled", "1"}, {"grace_period", "5"}, {"uid", "63"}}};
  EXPECT_EQ(*rows, want);
}

// A refused vetting is reported by the first run only, however many runs
// (on however many threads) meet it; each runs its command all the same.
TEST(ScreenlockTest, ARefusedVettingIsReportedOncePerRunner) {
  // The counters are atomic because four threads raise them at the same time.
  std::atomic<int> vetted{0};
  std::atomic<int> reports{0};
  SoftCheckedRunner runner(
      [&](const Context&, std::string_view, std::vector<std::string>) -> Result<exec::Command> {
        ++vetted;
        return Fail(Error::New("/usr/bin/echo is not in an allowed directory"));
      },
      [&](const Error& refusal) {
        EXPECT_EQ(refusal.Message(), "/usr/bin/echo is not in an allowed directory");
        ++reports;
      });
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto output = runner.Run(Context::Background(), "echo", {"hello"});
        // The expected output shows that the fallback ran the program with its own arguments.
        if (output && *output == "hello\n") ++ran;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // Four threads with five runs each make 20: every run is vetted anew, and only the report is
  // held back.
  EXPECT_EQ(vetted.load(), 20);
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(reports.load(), 1);

  // A vetting that passes runs the vetted command and reports nothing.
  SoftCheckedRunner passing(
      [](const Context& context, std::string_view, std::vector<std::string> args) {
        return Result<exec::Command>(exec::Command("/bin/echo", std::move(args), context));
      },
      [&](const Error&) { ++reports; });
  // The vetting ignores the name and returns /bin/echo, so this output can only come from the
  // vetted command.
  auto output = passing.Run(Context::Background(), "whatever", {"vetted"});
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(*output, "vetted\n");
  // Still the one report of the first runner. The second has a flag of its own, so a report from
  // it would have made this two.
  EXPECT_EQ(reports.load(), 1);
}

}  // namespace
}  // namespace zarvo::screenlock
