#include "foundation/exec/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/temp_dir.h"

namespace zarvo::exec {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputAndExitStatus) {
  Command ok("/bin/sh", {"-c", "printf 'a b'; echo err >&2"});
  EXPECT_EQ(*ok.Output(), "a b");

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
  Command reader("/bin/sh", {"-c", "cat; echo done"});
  EXPECT_EQ(*reader.Output(), "done\n");
}

TEST(ProcessTest, SignalEndingIsReported) {
  Command killed("/bin/sh", {"-c", "kill -9 $$"});
  auto status = killed.Run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "signal: killed");
  EXPECT_FALSE(killed.Exit().exited);
  EXPECT_EQ(killed.Exit().exit_status, -1);
}

TEST(ProcessTest, DeadlineKillsTheProgramAndWhatItStarted) {
  zarvo::testing::TempDir dir;
  std::string marker = dir.Join("survivor");
  auto [context, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  // The child starts a grandchild that would write the marker later and keeps
  // standard output open.
  Command hanging("/bin/sh", {"-c", "(sleep 2; touch " + marker + ") & echo started; sleep 30"},
                  context);
  auto begin = std::chrono::steady_clock::now();
  auto result = hanging.Output();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "signal: killed");
  EXPECT_EQ(hanging.CapturedOutput(), "started\n");
  EXPECT_LT(elapsed, 5s);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "grandchild outlived the deadline";
  cancel();
}

TEST(ProcessTest, CancelledContextRefusesToStart) {
  auto [context, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Command never("/bin/true", {}, context);
  EXPECT_EQ(never.Run().error().Message(), "context canceled");
}

TEST(ProcessTest, StartThenWaitForInheritedStreams) {
  Command command("/bin/sh", {"-c", "exit 79"});
  command.Stdout(Stream::kInherit).Stderr(Stream::kInherit);
  ASSERT_TRUE(command.Start());
  EXPECT_GT(command.Pid(), 0);
  EXPECT_EQ(command.Wait().error().Message(), "exit status 79");
}

}  // namespace
}  // namespace zarvo::exec
