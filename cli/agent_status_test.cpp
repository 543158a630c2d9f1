#include "cli/agent_status.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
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
// process is a directory with a "status" file and an "exe" link; the null
// signal is scripted.
class FakeProcessTest : public ::testing::Test {
 protected:
  FakeProcessTest() {
    std::filesystem::create_directories(dir_.Join("proc/self"));
    Process(100, "/var/zarvo/warden", 0, 0);
    Process(101, "/var/zarvo/warden (deleted)", 0, 0);  // upgraded while it runs
    Process(102, "/usr/bin/sleep", 0, 0);
    Process(103, "/home/user/warden", 1000, 1000);  // a user's process named warden
    Process(104, "/var/zarvo/warden", 1000, 1000);  // the agent's program run by a user
    Process(105, "/var/zarvo/warden", 1000, 0);     // setuid: real user not root
    Process(106, "/var/zarvo/wardens", 0, 0);
    std::filesystem::create_directories(dir_.Join("proc/107"));  // a kernel thread: no program
    dir_.Write("proc/107/status", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\n");
    dir_.Write("proc/108", "not a directory");                          // exists, cannot be opened
    std::filesystem::create_directories(dir_.Join("proc/109/status"));  // status cannot be read
    std::filesystem::create_directories(dir_.Join("proc/111"));         // ended: its files are gone
  }
  void Process(int pid, const std::string& exe, int real, int effective) {
    std::filesystem::create_directories(dir_.Join("proc/" + std::to_string(pid)));
    dir_.Write("proc/" + std::to_string(pid) + "/status",
               fmt::format("Name:\twarden\nUmask:\t0022\nUid:\t{}\t{}\t0\t0\nGid:\t0\t0\t0\t0\n",
                           real, effective));
    std::filesystem::create_symlink(exe, dir_.Join("proc/" + std::to_string(pid) + "/exe"));
  }
  AgentState StateFor(const std::string& content) {
    dir_.Write("warden.pid", content);
    return agentStateAt(dir_.Join("warden.pid"), processes_);
  }
  // The null signal: processes 200 and up are hidden from the table but exist.
  static int Signal(pid_t pid, int) {
    if (pid >= 200 && pid < 300) {
      errno = pid == 201 ? 0 : EPERM;
      return pid == 201 ? 0 : -1;
    }
    errno = ESRCH;
    return -1;
  }
  TempDir dir_;
  ProcessTable processes_{dir_.Join("proc"), Signal};
};

TEST_F(FakeProcessTest, RunningOnlyForTheAgentsProgramRunAsRoot) {
  const std::pair<const char*, AgentState> cases[] = {
      {"100", AgentState::kRunning},
      {"101", AgentState::kRunning},
      {"+100", AgentState::kRunning},
      {"100\n", AgentState::kNotRunning},
      {"102", AgentState::kNotRunning},
      {"103", AgentState::kNotRunning},
      {"104", AgentState::kNotRunning},
      {"105", AgentState::kNotRunning},
      {"106", AgentState::kNotRunning},
      {"107", AgentState::kNotRunning},
      {"110", AgentState::kNotRunning},
      {"0", AgentState::kNotRunning},
      {"-100", AgentState::kNotRunning},
      {"4294967396", AgentState::kNotRunning},  // 100 beyond 32 bits
      {"108", AgentState::kCheckFailed},
      {"109", AgentState::kCheckFailed},
      // Hidden from the table (hidepid), yet the signal says it exists.
      {"200", AgentState::kCheckFailed},
      {"201", AgentState::kCheckFailed},
  };
  for (const auto& [content, state] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(StateFor(content), state);
  }
  ::unlink(dir_.Join("warden.pid").c_str());
  EXPECT_EQ(agentStateAt(dir_.Join("warden.pid"), processes_), AgentState::kNotRunning);
}

TEST_F(FakeProcessTest, WardenPidRunningGivesZeroOnAnyFailure) {
  for (const char* content : {"102", "200"}) {
    dir_.Write("warden.pid", content);
    auto found = wardenPidRunning(dir_.Join("warden.pid"), processes_);
    EXPECT_TRUE(found.exists) << content;
    EXPECT_EQ(found.pid, std::stoi(content));
  }
  for (const char* content : {"110", "0", "x"}) {
    dir_.Write("warden.pid", content);
    auto found = wardenPidRunning(dir_.Join("warden.pid"), processes_);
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
  // Nothing to look at the process through: the check fails rather than guessing.
  dir.Write("warden.pid", std::to_string(::getpid()));
  EXPECT_EQ(agentStateAt(dir.Join("warden.pid"), processes), AgentState::kCheckFailed);
}

// Runs `body` in a child as user `uid` (after `prepare`, as root) and gives
// the state it found.
AgentState StateInChild(uid_t uid, const std::function<bool()>& prepare,
                        const std::function<AgentState()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return AgentState::kCheckFailed;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    char state = 'x';
    if (prepare() && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      state = static_cast<char>('0' + static_cast<int>(body()));
    }
    (void)!::write(fds[1], &state, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char state = 'x';
  (void)!::read(fds[0], &state, 1);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(state, 'x') << "the child could not take user " << uid;
  return static_cast<AgentState>(state - '0');
}

class RealProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zarvo::testing::RunningAsRoot()) GTEST_SKIP() << "needs root: other users' processes";
    ::chmod(dir_.path().c_str(), 0755);
  }
  // A root process named warden that is not the agent's program.
  pid_t StartNamedWarden(const char* name = "warden") {
    std::string program = dir_.Join("warden");
    std::filesystem::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    std::string arg0 = name;
    char arg1[] = "30";
    char* argv[] = {arg0.data(), arg1, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 200 && std::filesystem::read_symlink(exe).string() != program; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  }
  std::string PidFile(pid_t pid) { return dir_.Write("warden.pid", std::to_string(pid), 0644); }
  TempDir dir_;
};

TEST_F(RealProcessTest, AProcessMerelyNamedWardenIsNotTheAgent) {
  pid_t pid = StartNamedWarden();
  EXPECT_EQ(agentStateAt(PidFile(pid), ProcessTable()), AgentState::kNotRunning);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(agentStateAt(PidFile(pid), ProcessTable()), AgentState::kNotRunning);
}

TEST_F(RealProcessTest, AnotherUserTellsRootsProcessesApartByTheirCommandLine) {
  constexpr uid_t kNobody = 65534;
  // Root's program is hidden from other users; the first word of the command
  // line decides for them, and only root can make that word the agent's.
  pid_t agent_like = StartNamedWarden("/var/zarvo/warden");
  const std::string agent_pid = dir_.Write("agent.pid", std::to_string(agent_like), 0644);
  EXPECT_EQ(agentStateAt(agent_pid, ProcessTable()), AgentState::kNotRunning);  // root sees exe
  EXPECT_EQ(
      StateInChild(
          kNobody, [] { return true; }, [&] { return agentStateAt(agent_pid, ProcessTable()); }),
      AgentState::kRunning);
  ::kill(agent_like, SIGKILL);
  ::waitpid(agent_like, nullptr, 0);
  const std::string root_pid = PidFile(::getpid());
  EXPECT_EQ(
      StateInChild(
          kNobody, [] { return true; }, [&] { return agentStateAt(root_pid, ProcessTable()); }),
      AgentState::kNotRunning);
}

TEST_F(RealProcessTest, HiddenProcessesAreAFailedCheck) {
  constexpr uid_t kNobody = 65534;
  const std::string root_pid = PidFile(::getpid());
  // With /proc hiding other users' processes: still a failed check, and a
  // pid that is free is still not running.
  const std::string proc = dir_.Join("proc");
  std::filesystem::create_directories(proc);
  auto hidepid = [&] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("proc", proc.c_str(), "proc", 0, "hidepid=invisible") == 0;
  };
  EXPECT_EQ(
      StateInChild(kNobody, hidepid, [&] { return agentStateAt(root_pid, ProcessTable(proc)); }),
      AgentState::kCheckFailed);
  const std::string free_pid = dir_.Write("free.pid", std::to_string(INT32_MAX - 1), 0644);
  EXPECT_EQ(
      StateInChild(kNobody, hidepid, [&] { return agentStateAt(free_pid, ProcessTable(proc)); }),
      AgentState::kNotRunning);
  // The user's own process is visible and told apart.
  const std::string own_pid = dir_.Join("own.pid");
  auto hidepid_and_own_pid = [&] {
    dir_.Write("own.pid", std::to_string(::getpid()), 0644);
    return hidepid();
  };
  EXPECT_EQ(StateInChild(kNobody, hidepid_and_own_pid,
                         [&] { return agentStateAt(own_pid, ProcessTable(proc)); }),
            AgentState::kNotRunning);
}

}  // namespace
}  // namespace zarvo::cli
