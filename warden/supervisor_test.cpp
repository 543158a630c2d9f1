/*
 * Exercises the supervisor against real launcher processes and real pid files, while the pauses
 * and the clock come from a fake env. The fixture owns the temp directory, env, reporter and log;
 * a test sets these up first, then calls Make and drives writePid, attemptRun or removePid.
 * Results are read back from the recorded reports, sleeps and log lines and from the files on
 * disk. Parameter tables cover the ways a launcher ends and the timing of rapid ends. The last
 * tests run long loops to check logging, pauses and leaked descriptors or children.
 */
#include "warden/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/files/files.h"
#include "tests/support/fake_env.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/temp_dir.h"

namespace zarvo::warden {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zarvo::testing::TempDir;

struct Report {
  std::string message;
  std::string error;  // "<none>" when no error was given
  telemetry::Fields fields;
};

// Writes `text` over the file at `path` through a new descriptor.
void Rewrite(const std::string& path, const std::string& text) {
  // O_TRUNC keeps an existing file's inode, so this changes the text but not the identity of a
  // file already there. A file unlinked beforehand comes back as a new one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A supervisor on the fake env (places in the test's directory, pauses and
// clock recorded) whose reports are recorded; the launcher is whatever the
// test puts at the env's launcher place, started for real without vetting
// (or refused with refusal_).
class SupervisorTest : public ::testing::Test {
 protected:
  // A launcher script with the given body.
  void Launcher(const std::string& body) {
    env_.places.launcher = dir_.Write("launcher", "#!/bin/sh\n" + body + "\n", 0755);
  }
  // Supervisor cannot be copied, so this relies on the returned temporary being built directly in
  // the caller's variable. failure_pause_ is copied here and must be set before the call. refusal_
  // is read through the captured fixture when the launcher is made, so the fixture must outlive
  // the supervisor.
  Supervisor Make() {
    return Supervisor(logger_, env_, reporter_, failure_pause_,
                      [this](const Context& context, std::string_view path,
                             std::vector<std::string> args) -> Result<exec::Command> {
                        if (refusal_) return Fail(*refusal_);
                        return exec::Command(std::string(path), std::move(args), context);
                      });
  }
  const std::string& PidFile() const { return env_.places.warden_pid_file; }

  // Builds a fresh list of all reports so far on each call. Calling it again does not clear
  // earlier ones, so later size checks count from the start of the test.
  std::vector<Report> Reports() {
    std::vector<Report> reports;
    for (const auto& sent : reporter_.SentSoFar()) {
      reports.push_back(Report{sent.message, sent.error ? sent.error->Message() : "<none>",
                               sent.fields ? *sent.fields : telemetry::Fields{}});
    }
    return reports;
  }

  // The log holds one JSON object per line; a line that is not valid JSON makes the parse throw
  // and fails the test.
  std::vector<json> LogLines() const {
    std::vector<json> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // Declaration order matters here: env_ is built from dir_'s path and logger_ from log_, so each
  // must come after what it uses.
  TempDir dir_;
  zarvo::testing::FakeEnv env_{dir_.path()};
  zarvo::testing::RecordingReporter reporter_;
  std::ostringstream log_;
  helpers::LoggerPtr logger_ = helpers::createLogger("warden", log_);
  std::chrono::milliseconds failure_pause_ = kFailurePause;
  std::optional<Error> refusal_;
};

// The leftover file already exists, so the mode given to open has no effect and 0644 can only come
// from fchmod, which ignores the umask. The leftover text is longer than a process id, so without
// ftruncate its tail would remain.
TEST_F(SupervisorTest, PidFileHoldsOnlyTheDigitsWithMode0644WhateverTheMask) {
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    // A longer leftover with other bits must be replaced completely.
    dir_.Write("warden.pid", "99999999999\nold", 0600);
    mode_t old_mask = ::umask(mask);
    // The temporary supervisor dies at the end of this statement, which closes the descriptor and
    // drops the lock but leaves the file in place to be inspected.
    Make().writePid();
    ::umask(old_mask);
    EXPECT_EQ(zarvo::testing::ReadWholeFile(PidFile()), std::to_string(::getpid()));
    struct stat info {};
    ASSERT_EQ(::stat(PidFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ::unlink(PidFile().c_str());
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SupervisorTest, UncreatablePidFileIsReportedAndTheLauncherStillRuns) {
  // The parent directory does not exist, so open fails even with O_CREAT.
  env_.places.warden_pid_file = dir_.Join("missing/warden.pid");
  Launcher("touch \"$(dirname \"$0\")/ran\"");
  Supervisor supervisor = Make();
  supervisor.writePid();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "could not create pid file");
  EXPECT_THAT(reports[0].error, ::testing::StartsWith("open " + PidFile() + ": "));
  supervisor.attemptRun();
  EXPECT_TRUE(helpers::FileExists(dir_.Join("ran")));
  // Still the one report from writePid: the script ends with touch's status 0, which counts as a
  // request for an immediate restart and not as a failure.
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(SupervisorTest, RemovePidReportsOnlyAFailure) {
  Supervisor supervisor = Make();
  supervisor.writePid();
  supervisor.removePid();
  EXPECT_FALSE(helpers::FileExists(PidFile()));
  EXPECT_TRUE(Reports().empty());
  // The descriptor is still held and the unlinked file still reads as this process id, so the call
  // gets past its first check. stat on the path fails, which skips the identity comparison, and
  // the unlink then fails and is reported.
  supervisor.removePid();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "could not remove pid file");
  EXPECT_EQ(reports[0].error, "remove " + PidFile() + ": no such file or directory");
}

// Two supervisors in one process can stand for two wardens because flock belongs to the open file
// description, not to the process: the second open conflicts with the first.
TEST_F(SupervisorTest, ASecondWardenIsRefusedAndLeavesTheFirstOnesPidFile) {
  const std::string own = std::to_string(::getpid());
  {
    Supervisor first = Make();
    ASSERT_EQ(first.writePid(), std::nullopt);
    Supervisor second = Make();
    EXPECT_EQ(second.writePid(), "warden is already running (pid " + own + ")");
    // The refused supervisor never stored a descriptor, so its pid_fd_ is still -1 and removePid
    // returns before touching the file.
    second.removePid();
    EXPECT_EQ(zarvo::testing::ReadWholeFile(PidFile()), own);
    first.removePid();
    EXPECT_FALSE(helpers::FileExists(PidFile()));
  }
  // The lock ends with its holder: a leftover file is taken over.
  dir_.Write("warden.pid", "4242", 0644);
  Supervisor next = Make();
  EXPECT_EQ(next.writePid(), std::nullopt);
  EXPECT_EQ(zarvo::testing::ReadWholeFile(PidFile()), own);
  EXPECT_TRUE(Reports().empty());
}

// The two cases cover separate checks in removePid. The first keeps the inode but changes the
// text; the second keeps the text but changes the inode. The held descriptor keeps the old inode
// in use, so the new file cannot get the same number.
TEST_F(SupervisorTest, APidFileThatNoLongerNamesThisProcessStays) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"rewritten with another pid", [](const std::string& path) { Rewrite(path, "4242"); }},
      {"replaced by a new file naming this process",
       [](const std::string& path) {
         ::unlink(path.c_str());
         Rewrite(path, std::to_string(::getpid()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to the loop body so that the lock is released before the next case takes the pid
    // file.
    Supervisor supervisor = Make();
    ASSERT_EQ(supervisor.writePid(), std::nullopt);
    c.change(PidFile());
    std::string before = zarvo::testing::ReadWholeFile(PidFile());
    supervisor.removePid();
    EXPECT_EQ(zarvo::testing::ReadWholeFile(PidFile()), before);
    ::unlink(PidFile().c_str());
  }
  EXPECT_TRUE(Reports().empty());
}

// The strings must not be null, since the test reads their first character to tell whether they
// are empty.
struct Ending {
  const char* name;
  const char* script;   // empty: no launcher file at all
  bool refused;         // the vetting refuses the launcher
  const char* message;  // the report, or empty for none
  const char* error;
  const char* exit_status;  // the "exitStatus" field, or empty for none
};

class LauncherEndingTest : public SupervisorTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(LauncherEndingTest, ReportsAndPausesOnlyAfterFailures) {
  const Ending& e = GetParam();
  // Refused launchers fail while the command is being made, a missing file only when it is
  // started; the two report different messages. The refused case's script would exit 0, so a
  // refusal that was ignored would show up as a missing report.
  if (e.refused) refusal_ = Error::Plain("file is writable by non-root");
  if (*e.script != '\0') {
    Launcher(e.script);
  } else {
    env_.places.launcher = dir_.Join("no-such-launcher");
  }
  Make().attemptRun();

  auto reports = Reports();
  // Endings 0 and 79 take this branch. One such end is far below the rapid-end limit, so not even
  // the short pause may appear.
  if (*e.message == '\0') {
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(env_.Sleeps().empty());
    EXPECT_TRUE(log_.str().empty()) << log_.str();
    return;
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, e.message);
  EXPECT_THAT(reports[0].error, ::testing::StartsWith(e.error));
  if (*e.exit_status != '\0') {
    EXPECT_EQ(reports[0].fields, (telemetry::Fields{{"exitStatus", e.exit_status}}));
  } else {
    EXPECT_TRUE(reports[0].fields.empty());
  }
  EXPECT_THAT(env_.Sleeps(), ::testing::ElementsAre(kFailurePause));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "sleeping");
  EXPECT_EQ(lines[0]["time"], "10m0s");
}

// Statuses 78 and 80 sit on either side of kLauncherRestartStatus, so only 79 itself may restart
// at once. In the kill scripts the shell signals itself, so there is no exit status and the field
// becomes -1.
INSTANTIATE_TEST_SUITE_P(
    Endings, LauncherEndingTest,
    ::testing::Values(Ending{"exit_0", "exit 0", false, "", "", ""},
                      Ending{"exit_79", "exit 79", false, "", "", ""},
                      Ending{"exit_1", "exit 1", false, "unexpected exit code from launcher",
                             "exit status 1", "1"},
                      Ending{"exit_78", "exit 78", false, "unexpected exit code from launcher",
                             "exit status 78", "78"},
                      Ending{"exit_80", "exit 80", false, "unexpected exit code from launcher",
                             "exit status 80", "80"},
                      Ending{"sigkill", "kill -KILL $$", false,
                             "unexpected exit code from launcher", "signal: killed", "-1"},
                      Ending{"sigterm", "kill -TERM $$", false,
                             "unexpected exit code from launcher", "signal: terminated", "-1"},
                      Ending{"refused", "exit 0", true, "could not start the launcher cmd",
                             "file is writable by non-root", ""},
                      Ending{"missing", "", false, "could not start the launcher", "fork/exec ",
                             ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, LauncherGetsNoArgumentsNoInputAndWardensEnvironment) {
  ::setenv("ZARVO_WARDEN_TEST_VALUE", "kept", 1);
  // The script records its argument count, an inherited variable and its working directory, then
  // where its standard input leads. readlink inherits the shell's input, so its own descriptor 0
  // shows what the launcher was given.
  Launcher(
      "out=\"$(dirname \"$0\")/seen\"\n"
      "echo \"$#|$ZARVO_WARDEN_TEST_VALUE|$(pwd)\" >\"$out\"\n"
      "readlink /proc/self/fd/0 >>\"$out\"");
  Make().attemptRun();
  ::unsetenv("ZARVO_WARDEN_TEST_VALUE");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(zarvo::testing::ReadWholeFile(dir_.Join("seen")),
            "0|kept|" + std::string(cwd) + "\n/dev/null\n");
}

TEST_F(SupervisorTest, AFailedWaitRestartsAtOnce) {
  // With SIGCHLD ignored the kernel reaps the launcher itself, so the wait
  // fails without an exit status.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  // Status 1 would normally be reported and followed by the long pause, so silence below shows
  // that the status was never obtained.
  Launcher("exit 1");
  Make().attemptRun();
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(env_.Sleeps().empty());
}

TEST_F(SupervisorTest, PauseIsASettingAndTheLoopGoesOnAfterIt) {
  // A shortened pause: the failed run is followed by the pause (on the
  // env's clock), then by a successful run.
  failure_pause_ = 50ms;
  // The first run finds no marker, creates it and exits 3; the second finds it and exits 0.
  Launcher("d=$(dirname \"$0\"); [ -f \"$d/failed\" ] && exit 0; touch \"$d/failed\"; exit 3");
  Supervisor supervisor = Make();
  auto begin = env_.SteadyNow();
  supervisor.attemptRun();
  supervisor.attemptRun();
  EXPECT_GE(env_.SteadyNow() - begin, 50ms);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fields.at("exitStatus"), "3");
  EXPECT_EQ(LogLines().at(0)["time"], "50ms");
}

struct Storm {
  const char* name;
  std::chrono::milliseconds between_ends;
  int ends;
  int pauses;  // how many of the ends were followed by the short pause
};

class RapidEndTest : public SupervisorTest, public ::testing::WithParamInterface<Storm> {};

// The window check needs eleven stored ends. Thirteen at once pause after ends 11, 12 and 13. At
// 1000ms apart the eleventh end comes exactly 10s after the first, and the limit is inclusive, so
// it pauses; at 1100ms the span is 11s and nothing pauses.
TEST_P(RapidEndTest, OnlyMoreThanTenEndsWithinTenSecondsSlowRestarts) {
  const Storm& s = GetParam();
  env_.places.launcher = "/bin/true";
  Supervisor supervisor = Make();
  for (int i = 0; i < s.ends; ++i) {
    supervisor.attemptRun();
    env_.Advance(s.between_ends);
  }
  EXPECT_EQ(env_.Sleeps(), std::vector<std::chrono::milliseconds>(s.pauses, kRapidEndPause));
  EXPECT_TRUE(Reports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Storms, RapidEndTest,
    ::testing::Values(Storm{"ten_at_once", 0ms, 10, 0}, Storm{"thirteen_at_once", 0ms, 13, 3},
                      Storm{"eleven_within_exactly_ten_seconds", 1000ms, 11, 1},
                      Storm{"one_every_1100ms", 1100ms, 30, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, RapidEndsAreLoggedOnceAndAQuietSpellResetsThem) {
  env_.places.launcher = "/bin/true";
  Supervisor supervisor = Make();
  for (int i = 0; i < 13; ++i) supervisor.attemptRun();
  EXPECT_EQ(env_.Sleeps().size(), 3u);
  EXPECT_EQ(LogLines().size(), 1u);
  // After a quiet spell it takes eleven ends within the window again.
  env_.Advance(30s);
  // The first end after the spell comes more than ten seconds after the previous one, which clears
  // slowed_. After ten ends the oldest stored one still dates from before the spell, so none of
  // them pauses; the eleventh pushes it out, pauses and logs again.
  for (int i = 0; i < 10; ++i) supervisor.attemptRun();
  EXPECT_EQ(env_.Sleeps().size(), 3u);
  supervisor.attemptRun();
  EXPECT_EQ(env_.Sleeps().size(), 4u);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["msg"], "launcher keeps ending at once; slowing its restarts");
  EXPECT_EQ(lines[1]["pause"], "1s");
}

// The pauses themselves spread the ends out; a storm that goes on at the
// slowed pace is still the same storm and is logged once.
TEST_F(SupervisorTest, AStormThatGoesOnAtTheSlowedPaceIsLoggedOnce) {
  env_.places.launcher = "/bin/true";  // the env's pauses move its clock on
  Supervisor supervisor = Make();
  // Paused ends lie 1020ms apart, so eleven of them span 10.2s and one end now and then goes
  // without a pause, first the 21st. That end came only about a second after the one before, so it
  // is not quiet, slowed_ stays set and no second line is logged.
  for (int i = 0; i < 200; ++i) {
    supervisor.attemptRun();
    env_.Advance(20ms);  // each run of the launcher
  }
  EXPECT_GT(env_.Sleeps().size(), 150u);
  EXPECT_EQ(LogLines().size(), 1u);
}

// The count includes the dot entries and the descriptor opened for the listing itself, so only a
// difference between two calls means anything.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST_F(SupervisorTest, ThousandsOfRestartsLeaveNoDescriptorsOrZombies) {
  env_.places.launcher = "/bin/true";
  Supervisor supervisor = Make();
  supervisor.writePid();
  supervisor.attemptRun();
  // Taken after the pid file is open and one launcher has run, so that descriptors kept for the
  // supervisor's lifetime are part of the baseline.
  int before = OpenDescriptors();
  for (int i = 0; i < 1000; ++i) supervisor.attemptRun();
  EXPECT_EQ(OpenDescriptors(), before);
  errno = 0;
  // With WNOHANG a running child would give 0 and a zombie its process id; -1 with ECHILD means no
  // child is left at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace zarvo::warden
