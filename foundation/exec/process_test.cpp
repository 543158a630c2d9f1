/*
 * Runs real shell scripts and small system programs through Command and checks what comes back:
 * captured text, error messages, exit details and the traces left on disk. Output starts, captures
 * and waits in one call, Run does so without capture, and a few tests call Start directly. Scripts
 * that have to be stopped early write their pids or a file into a temporary directory, which tells
 * the test that they really ran. ReadPids polls for such pids and Ended then polls /proc until a
 * process is gone. For the end of the whole process, StartThenEnd runs in a forked test process
 * while the parent looks for survivors.
 */
#include "foundation/exec/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/terminate/terminate.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace zarvo::exec {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputAndExitStatus) {
  // Standard error keeps its default of /dev/null, so "err" is missing from the result. printf
  // writes no newline, which shows that the output comes back exactly as written.
  Command ok("/bin/sh", {"-c", "printf 'a b'; echo err >&2"});
  EXPECT_EQ(*ok.Output(), "a b");

  // A failed Result carries only the error, so the text printed before the failure has to be
  // fetched through CapturedOutput.
  Command failing("/bin/sh", {"-c", "echo partial; exit 3"});
  auto result = failing.Output();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "exit status 3");
  EXPECT_EQ(failing.CapturedOutput(), "partial\n");
  EXPECT_TRUE(failing.Exit().exited);
  EXPECT_EQ(failing.Exit().exit_status, 3);
}

TEST(ProcessTest, StartFailureNamesThePath) {
  Command missing("/no/such/program", {});
  auto status = missing.Run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "fork/exec /no/such/program: no such file or directory");
}

TEST(ProcessTest, StandardInputIsConnectedToNothing) {
  // cat meets the end of its input at once and the script goes on to "done". With an inherited
  // terminal it would wait for typing instead.
  Command reader("/bin/sh", {"-c", "cat; echo done"});
  EXPECT_EQ(*reader.Output(), "done\n");
}

TEST(ProcessTest, StandardInputFromDataAndErrorCapturedWithOutput) {
  // Larger than a pipe's buffer: the program reads at its own pace.
  const std::string data = std::string(200'000, 'x') + "end";
  // wc counts 200000 + 3 = 200003 bytes, so a cut at either end would show. It finishes before
  // echo runs, and both streams go into one text, so the order of the two lines is fixed.
  Command reader("/bin/sh", {"-c", "wc -c; echo oops >&2"});
  reader.StdinData(data).Stderr(Stream::kCapture);
  EXPECT_EQ(*reader.Output(), "200003\noops\n");

  // The later call decides: choosing a stream mode after StdinData drops the data, and cat reads
  // nothing.
  Command again("/bin/sh", {"-c", "cat"});
  again.StdinData("first").Stdin(Stream::kNull);
  EXPECT_EQ(*again.Output(), "");
}

TEST(ProcessTest, EnvironmentOverridesReplaceOurValues) {
  ::setenv("ZARVO_TEST_KEPT", "kept", 1);
  ::setenv("ZARVO_TEST_REPLACED", "ours", 1);
  // Sorting makes the expected text independent of the order in which the environment is built.
  Command shell("/bin/sh", {"-c", "env | grep '^ZARVO_TEST_' | sort"});
  // Setting a name twice keeps the last value, and the program sees one entry for it: neither
  // "ours" nor "first" may appear in the list.
  shell.SetEnv("ZARVO_TEST_REPLACED", "first").SetEnv("ZARVO_TEST_REPLACED", "theirs");
  shell.SetEnv("ZARVO_TEST_NEW", "new");
  EXPECT_EQ(*shell.Output(),
            "ZARVO_TEST_KEPT=kept\nZARVO_TEST_NEW=new\nZARVO_TEST_REPLACED=theirs\n");
  // Ours is unchanged, and a command without overrides gets it as it is.
  EXPECT_STREQ(std::getenv("ZARVO_TEST_REPLACED"), "ours");
  Command plain("/bin/sh", {"-c", "echo $ZARVO_TEST_REPLACED"});
  EXPECT_EQ(*plain.Output(), "ours\n");
  ::unsetenv("ZARVO_TEST_KEPT");
  ::unsetenv("ZARVO_TEST_REPLACED");
}

TEST(ProcessTest, SignalEndingIsReported) {
  // $$ is the shell's own pid, so the shell ends by signal 9 before it can return an exit status.
  Command killed("/bin/sh", {"-c", "kill -9 $$"});
  auto status = killed.Run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "signal: killed");
  EXPECT_FALSE(killed.Exit().exited);
  EXPECT_EQ(killed.Exit().exit_status, -1);
}

// The pids a started program wrote: its own and its background child's.
std::pair<pid_t, pid_t> ReadPids(const std::string& file) {
  std::pair<pid_t, pid_t> pids{0, 0};
  // Up to 250 tries 20ms apart, about 5 seconds. The second pid is the last thing written, so once
  // it is not 0 the first one has been read too; on a timeout it stays 0, which callers must
  // check.
  for (int i = 0; i < 250 && pids.second == 0; ++i) {
    // The file is opened anew for each try, since it may not exist yet or may still be empty.
    std::ifstream(file) >> pids.first >> pids.second;
    if (pids.second == 0) std::this_thread::sleep_for(20ms);
  }
  return pids;
}

// Gone or a zombie that nobody reaped yet.
bool Ended(pid_t pid) {
  // Allows about 2 seconds, because a killed process takes a moment to disappear.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or a ")", so the search
    // runs from the end of the line. The state letter follows after one space: in "12 (sh) Z 1" it
    // is two characters past the ")".
    auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProcessTest, DeadlineKillsTheProgramAndWhatItStarted) {
  zarvo::testing::Watchdog bound(10s);
  zarvo::testing::TempDir dir;
  std::string marker = dir.Join("survivor");
  // The deadline falls long before the script's own end at 30 seconds and before the grandchild
  // would write the marker at 2 seconds.
  auto [context, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  std::string pids_file = dir.Join("pids");
  // The child starts a grandchild that would write the marker later and keeps
  // standard output open.
  Command hanging("/bin/sh",
                  {"-c", "(sleep 2; touch " + marker + ") & echo $$ $! > " + pids_file +
                             "; echo started; sleep 30"},
                  context);
  auto begin = std::chrono::steady_clock::now();
  auto result = hanging.Output();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "signal: killed");
  EXPECT_EQ(hanging.CapturedOutput(), "started\n");
  // The grandchild holds the output pipe too. Had only the shell been killed, reading to the end
  // of the output would have gone on until the grandchild ended; the bound is loose to allow for a
  // busy machine.
  EXPECT_LT(elapsed, 5s);
  // The grandchild is gone, so the marker can never appear.
  auto pids = ReadPids(pids_file);
  ASSERT_NE(pids.second, 0);
  EXPECT_TRUE(Ended(pids.second)) << "grandchild outlived the deadline";
  EXPECT_FALSE(std::filesystem::exists(marker));
  cancel();
}

TEST(ProcessTest, CancelWhileCapturingEndsTheWaitAtOnce) {
  zarvo::testing::Watchdog bound(10s);
  zarvo::testing::TempDir dir;
  const std::string started = dir.Join("started");
  auto [context, cancel] = Context::WithCancel(Context::Background());
  // exec replaces the shell with sleep, so the program that holds the pipe is the started process
  // itself.
  Command hanging("/bin/sh", {"-c", "echo started; touch " + started + "; exec sleep 30"}, context);
  // Cancels once the program runs, while the capture waits for its output.
  std::thread canceller([&] {
    zarvo::testing::PollUntil([&] { return std::filesystem::exists(started); });
    cancel();
  });
  auto result = hanging.Output();
  // The join comes before the first ASSERT, which returns on failure: destroying a thread that is
  // still joinable would terminate the test program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "signal: killed");
}

TEST(ProcessTest, PathsThatAreNotAbsoluteNeverRun) {
  zarvo::testing::TempDir dir;
  std::string marker = dir.Join("ran");
  // The program is executable and lies in the working directory, so each of the names below that
  // points to it would run if relative paths were accepted.
  dir.Write("prog", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const std::string path : {"./prog", "prog", ""}) {
    Command relative(path, {});
    auto status = relative.Run();
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().Message(), "fork/exec " + path + ": path is not absolute");
  }
  std::filesystem::current_path(old);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, RefusedCommandFailsAtStartWithItsRefusal) {
  // The refusal comes back word for word, without the "fork/exec" prefix that a failed start has.
  Command refused = Command::Refused("rpm", {}, Error::Plain("exec: \"rpm\": not found"));
  EXPECT_EQ(refused.Run().error().Message(), "exec: \"rpm\": not found");
}

TEST(ProcessTest, ProgramGetsNoDescriptorBeyondTheStandardStreams) {
  // Opened without close-on-exec, as a library's socket might be.
  int stray = ::open("/dev/null", O_RDONLY);
  // A descriptor below 3 would be one of the standard streams, and the listing would then prove
  // nothing.
  ASSERT_GE(stray, 3);
  // /proc/self is resolved by ls, so the listing shows the descriptors of ls and not those of the
  // test.
  Command listing("/bin/ls", {"-1", "/proc/self/fd"});
  auto output = listing.Output();
  ::close(stray);
  ASSERT_TRUE(output) << output.error().Message();
  // 3 is the directory ls itself opened to list.
  EXPECT_EQ(*output, "0\n1\n2\n3\n");
}

// Our open descriptors, as /proc/self/fd lists them.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    names.push_back(entry.path().filename().string());
  }
  // The directory order is not guaranteed, and the lists are compared element by element.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProcessTest, StartLeavesNoDescriptorOfItsOwnOpen) {
  // The input file and both ends of the output pipe are ours during a start:
  // none may stay open after a failed start or after the program ended.
  struct Case {
    const char* name;
    const char* path;
    bool started;
  };
  for (const Case& c : {Case{"fails to start", "/no/such/program", false},
                        Case{"runs and ends", "/bin/cat", true}}) {
    SCOPED_TRACE(c.name);
    // Listed before and after through one more descriptor each time.
    const auto before = OpenDescriptors();
    // The command still exists when the second listing is made, so the descriptors must be closed
    // by Output itself and not by the command's destruction.
    Command command(c.path, {});
    command.StdinData("input").Stdout(Stream::kCapture).Stderr(Stream::kCapture);
    auto output = command.Output();
    EXPECT_EQ(output.has_value(), c.started);
    if (output) {
      EXPECT_EQ(*output, "input");
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// bound_to_context chooses between a context with a deadline and the background one; fatal chooses
// between Fatal, expected to exit with 1, and ExitNow with 0.
struct EndCase {
  const char* name;
  bool bound_to_context;
  bool fatal;
};

// Starts a program that starts another, then ends this process as `c` says.
void StartThenEnd(const EndCase& c, const std::string& pid_file) {
  // At 60 seconds the deadline lies well beyond the test, so it cannot be what ends the programs.
  auto [context, cancel] = Context::WithTimeout(Context::Background(), 60s);
  std::string script = "sleep 30 & echo $$ $! > " + pid_file + "; wait";
  Command child("/bin/sh", {"-c", script}, c.bound_to_context ? context : Context::Background());
  // Status 9 matches neither expected code, so a failed start cannot pass for a proper end.
  if (!child.Start()) std::_Exit(9);
  // The pids are not needed here: the call waits until both programs exist, so that ending the
  // process has something to kill.
  ReadPids(pid_file);
  if (c.fatal) Fatal("ending");
  ExitNow(0);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, so keep the suffix.
TEST(ProcessDeathTest, StartedProgramsEndWithTheProcess) {
  zarvo::testing::Watchdog bound(20s);
  using Case = EndCase;
  const Case cases[] = {
      {"fatal, unbound", false, true},
      {"fatal, bound", true, true},
      {"exit, unbound", false, false},
      {"exit, bound", true, false},
  };
  for (const Case& c : cases) {
    zarvo::testing::TempDir dir;
    std::string pid_file = dir.Join("pid");
    // The statement runs in a child process and its variables are lost with it, so the pids reach
    // this side through the file.
    EXPECT_EXIT(StartThenEnd(c, pid_file), ::testing::ExitedWithCode(c.fatal ? 1 : 0), "")
        << c.name;
    auto [child, grandchild] = ReadPids(pid_file);
    // Besides showing that the script ran, this guards the kill calls below: pid 0 would signal
    // the test's own process group.
    ASSERT_GT(grandchild, 0) << c.name;
    EXPECT_TRUE(Ended(child)) << c.name << ": the started program outlived the process";
    // A bound program has its own process group, which ends as a whole.
    if (c.bound_to_context) {
      EXPECT_TRUE(Ended(grandchild)) << c.name;
    }
    ::kill(child, SIGKILL);
    ::kill(grandchild, SIGKILL);
  }
}

// The context has ended before Start is called, so the error is the context's own and no program
// ends by a signal.
TEST(ProcessTest, CancelledContextRefusesToStart) {
  auto [context, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Command never("/bin/true", {}, context);
  EXPECT_EQ(never.Run().error().Message(), "context canceled");
}

TEST(ProcessTest, StartThenWaitForInheritedStreams) {
  Command command("/bin/sh", {"-c", "exit 79"});
  command.Stdout(Stream::kInherit).Stderr(Stream::kInherit);
  // Start and Wait are called apart here, so the pid can be seen while the program has not been
  // waited for. With inherited streams there is no captured output to read.
  ASSERT_TRUE(command.Start());
  EXPECT_GT(command.Pid(), 0);
  EXPECT_EQ(command.Wait().error().Message(), "exit status 79");
}

}  // namespace
}  // namespace zarvo::exec
