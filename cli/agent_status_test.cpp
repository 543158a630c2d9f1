/*
 * Checks how the text of a pid file is parsed and how the process it names is judged to be a
 * running warden or not. The fixture builds a small process table in a temporary directory and
 * rewrites warden.pid before each question, so the answers for pids 100 to 106 depend only on what
 * was set up there. The remaining tests use real processes: one through the null-signal fallback,
 * one by spawning a copy of /bin/sleep under the name warden.
 */
#include "cli/agent_status.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace zarvo::cli {
namespace {

using zarvo::testing::TempDir;

struct PidText {
  const char* content;
  std::optional<int32_t> pid;  // nothing: refused
};

// Nothing is trimmed, so a trailing newline or a leading space refuses the content. One sign is
// allowed, two are not. The limits are tested from both sides: 2147483647 passes, 2147483648 is
// one too many.
TEST(ParsePidFileContentTest, TakesTheWholeContentAsOneDecimalInteger) {
  const PidText cases[] = {
      {"123", 123},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"2147483647", 2147483647},
      {"123\n", std::nullopt},
      {" 123", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"-", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto pid = parsePidFileContent(c.content);
    ASSERT_EQ(pid.has_value(), c.pid.has_value());
    if (pid) {
      EXPECT_EQ(*pid, *c.pid);
    }
  }
  // The table sees only that a value is refused; this pins the reason given for one out of range.
  EXPECT_EQ(parsePidFileContent("2147483648").error().Message(), "int32 out of range");
}

// A process table of our own: <root>/self marks it as mounted, and each
// process is a directory with a "comm" file.
class FakeProcessTest : public ::testing::Test {
 protected:
  // 100 and 101 carry the two accepted names. 103 shows that a name merely starting with "warden"
  // is not enough. 106 is never created, so it stands for a process that is gone.
  FakeProcessTest() {
    std::filesystem::create_directories(dir_.Join("proc/self"));
    dir_.Write("proc/100/comm", "warden\n");
    dir_.Write("proc/101/comm", "warden.exe\n");
    dir_.Write("proc/102/comm", "sleep\n");
    dir_.Write("proc/103/comm", "wardens\n");
    std::filesystem::create_directories(dir_.Join("proc/104"));  // no readable name
    dir_.Write("proc/105", "not a directory");                   // exists, cannot be opened
  }
  AgentState StateFor(const std::string& content) {
    dir_.Write("warden.pid", content);
    return agentStateAt(dir_.Join("warden.pid"), processes_);
  }
  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this path is taken
  // from dir_.
  ProcessTable processes_{dir_.Join("proc")};
};

TEST_F(FakeProcessTest, RunningOnlyForALiveProcessNamedWarden) {
  // 4294967396 is 4294967296 + 100, so cutting it to 32 bits would find process 100 and report it
  // as running. "100\n" fails in the parser although process 100 exists.
  const std::pair<const char*, AgentState> cases[] = {
      {"100", AgentState::kRunning},           {"101", AgentState::kRunning},
      {"+100", AgentState::kRunning},          {"100\n", AgentState::kNotRunning},
      {"102", AgentState::kNotRunning},        {"103", AgentState::kNotRunning},
      {"104", AgentState::kNotRunning},        {"106", AgentState::kNotRunning},
      {"0", AgentState::kNotRunning},          {"-100", AgentState::kNotRunning},
      {"4294967396", AgentState::kNotRunning},  // 100 beyond 32 bits
      {"105", AgentState::kCheckFailed},
  };
  for (const auto& [content, state] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(StateFor(content), state);
  }
  ::unlink(dir_.Join("warden.pid").c_str());
  EXPECT_EQ(agentStateAt(dir_.Join("warden.pid"), processes_), AgentState::kNotRunning);
}

TEST_F(FakeProcessTest, WardenPidRunningGivesZeroOnAnyFailure) {
  // Process 102 is "sleep" and is still found: this lookup does not compare the name, whereas
  // agentStateAt gives kNotRunning for the same pid.
  dir_.Write("warden.pid", "102");
  auto found = wardenPidRunningAt(dir_.Join("warden.pid"), processes_);
  EXPECT_TRUE(found.exists);
  EXPECT_EQ(found.pid, 102);
  for (const char* content : {"106", "0", "x"}) {
    dir_.Write("warden.pid", content);
    found = wardenPidRunningAt(dir_.Join("warden.pid"), processes_);
    EXPECT_FALSE(found.exists);
    EXPECT_EQ(found.pid, 0);
  }
}

TEST(ProcessTableTest, WithoutTheProcessFileSystemANullSignalDecides) {
  TempDir dir;  // no "self": not mounted there
  ProcessTable processes(dir.path());
  EXPECT_EQ(processes.Exists(::getpid()), true);
  EXPECT_EQ(processes.Exists(1), true);  // another user's process would refuse; it still exists
  EXPECT_EQ(processes.Exists(INT32_MAX), false);
  // Signalling pid 0 addresses the caller's process group and -1 every process it may signal, so
  // neither would say anything about a single process.
  EXPECT_FALSE(processes.Exists(0));
  EXPECT_FALSE(processes.Exists(-1));
  // Nothing to open the process by: the check fails rather than guessing.
  dir.Write("warden.pid", std::to_string(::getpid()));
  EXPECT_EQ(agentStateAt(dir.Join("warden.pid"), processes), AgentState::kCheckFailed);
}

TEST(ProcessTableTest, ARealProcessNamedWardenIsRunning) {
  TempDir dir;
  std::string program = dir.Join("warden");
  // Linux takes a process's name from the file that was executed, so the copy has to be called
  // warden; arg0 alone would not set it.
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  char arg0[] = "warden", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // The name is set once the program has been loaded.
  ProcessTable processes;
  // Waits at most 200 times 10 ms, about two seconds. value_or covers a name that cannot be read
  // yet.
  for (int i = 0; i < 200 && processes.Name(pid).value_or("") != "warden"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dir.Write("warden.pid", std::to_string(pid));
  EXPECT_EQ(agentStateAt(dir.Join("warden.pid"), processes), AgentState::kRunning);
  dir.Write("warden.pid", std::to_string(::getpid()));
  EXPECT_EQ(agentStateAt(dir.Join("warden.pid"), processes), AgentState::kNotRunning);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now. A killed but unreaped process stays in /proc as a zombie
  // with its name.
  dir.Write("warden.pid", std::to_string(pid));
  EXPECT_EQ(agentStateAt(dir.Join("warden.pid"), processes), AgentState::kNotRunning);
}

}  // namespace
}  // namespace zarvo::cli
