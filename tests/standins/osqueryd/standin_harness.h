// Test support for the stand-in osquery daemon: start and stop it on a
// socket of the test's own, install it as a shell program, read its log.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/exec/process.h"
#include "tests/support/temp_dir.h"

namespace zarvo::testing {

// The built stand-in executable.
inline std::string StandinOsquerydPath() { return ZARVO_OSQUERYD_STANDIN; }

// True when something accepts connections on the Unix socket path.
inline bool SocketAccepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A stand-in daemon process serving `socket` with the answers of `fixture`.
// The liveness watcher is off unless the extra arguments turn it on.
class StandinDaemon {
 public:
  StandinDaemon(std::string socket, std::string fixture,
                std::vector<std::string> extra = {"--extensions_interval", "0"})
      : socket_(std::move(socket)), fixture_(std::move(fixture)), extra_(std::move(extra)) {}
  ~StandinDaemon() { Stop(); }
  StandinDaemon(const StandinDaemon&) = delete;
  StandinDaemon& operator=(const StandinDaemon&) = delete;

  // Starts the process and waits up to 5 s until it accepts connections.
  ::testing::AssertionResult Start() {
    std::vector<std::string> args = {"--extensions_socket", socket_, "--fixture", fixture_};
    args.insert(args.end(), extra_.begin(), extra_.end());
    process_.emplace(StandinOsquerydPath(), args);
    process_->Stderr(exec::Stream::kInherit);
    if (auto started = process_->Start(); !started) {
      process_.reset();
      return ::testing::AssertionFailure() << started.error().Message();
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (SocketAccepts(socket_)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure() << "stand-in daemon never listened on " << socket_;
  }

  // Ends it with SIGTERM (it shuts its extensions down and removes its socket).
  void Stop() { End(SIGTERM); }
  // Ends it with SIGKILL: its socket stays behind, refusing connections.
  void Kill() { End(SIGKILL); }

  bool Running() const { return process_.has_value(); }

 private:
  void End(int signal) {
    if (!process_) return;
    ::kill(process_->Pid(), signal);
    (void)process_->Wait();
    process_.reset();
  }

  std::string socket_;
  std::string fixture_;
  std::vector<std::string> extra_;
  std::optional<exec::Command> process_;
};

// Copies the stand-in to `dir`/osqueryd with `mode` (owned by root when we
// are root) so that it runs as the agent runs the daemon's shell; its
// default fixture is then `dir`/osqueryd.fixture.json.
inline std::string InstallStandin(const std::string& dir, mode_t mode = 0755) {
  std::string target = dir + "/osqueryd";
  std::filesystem::copy_file(StandinOsquerydPath(), target,
                             std::filesystem::copy_options::overwrite_existing);
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(target.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(::chmod(target.c_str(), mode), 0);
  return target;
}

// The JSON lines that the stand-in appended to its log file.
inline std::vector<nlohmann::json> ReadStandinLog(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// The log lines whose `key` has `value` (e.g. "call" "query").
inline std::vector<nlohmann::json> LogLinesWith(const std::string& path, const std::string& key,
                                                const std::string& value) {
  std::vector<nlohmann::json> found;
  for (auto& line : ReadStandinLog(path)) {
    if (line.contains(key) && line[key] == value) found.push_back(line);
  }
  return found;
}

// Replaces the fixture file in one step, so that a running stand-in never
// reads half of it.
inline void WriteFixture(const std::string& path, const nlohmann::ordered_json& fixture) {
  const std::string partial = path + ".partial";
  std::ofstream(partial, std::ios::trunc) << fixture.dump();
  std::filesystem::rename(partial, path);
}

// A test with a private directory holding the daemon's socket, its fixture
// and its log, and a stand-in daemon (not yet started) serving them.
class StandinDaemonTest : public ::testing::Test {
 protected:
  StandinDaemonTest()
      : socket_(dir_.Join("osquery.em")),
        fixture_(dir_.Join("fixture.json")),
        log_(dir_.Join("log.jsonl")),
        daemon_(socket_, fixture_) {}

  // Sets the daemon's answers from JSON text (the log file is added).
  void Script(std::string_view fixture_text) {
    auto fixture = nlohmann::ordered_json::parse(fixture_text);
    fixture["log"] = log_;
    WriteFixture(fixture_, fixture);
  }

  // Waits (up to 2 s) until the daemon has seen at least as many
  // disconnections as connections: every client opened so far was closed.
  // (Under heavy instrumentation a connection's opening line can be missed;
  // a leak shows as more openings than closings, which this still catches.)
  ::testing::AssertionResult AllConnectionsClosed() {
    size_t connects = 0, disconnects = 0;
    for (int i = 0; i < 200; ++i) {
      connects = LogLinesWith(log_, "event", "connect").size();
      disconnects = LogLinesWith(log_, "event", "disconnect").size();
      if (disconnects >= connects) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure()
           << connects << " connections opened, " << disconnects << " closed";
  }

  TempDir dir_;
  std::string socket_;
  std::string fixture_;
  std::string log_;
  StandinDaemon daemon_;
};

}  // namespace zarvo::testing
