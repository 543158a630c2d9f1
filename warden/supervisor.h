// The supervisor's work: record warden's process id, keep the osquery
// launcher running, report how it fails and pause after failures.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/env/env.h"
#include "foundation/errors/error.h"
#include "foundation/exec/vetting.h"
#include "foundation/logging/logger.h"
#include "foundation/telemetry/reporter.h"

namespace zarvo::warden {

// After a failed launcher run or start.
inline constexpr std::chrono::milliseconds kFailurePause = std::chrono::minutes(10);
// Besides 0, the launcher's exit status that asks for an immediate restart.
inline constexpr int kLauncherRestartStatus = 79;
// A launcher that keeps ending at once must not keep a core busy: once more
// than kRapidEndLimit ends fall within kRapidEndWindow, every further
// immediate restart waits kRapidEndPause first.
inline constexpr int kRapidEndLimit = 10;
inline constexpr std::chrono::milliseconds kRapidEndWindow = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kRapidEndPause = std::chrono::seconds(1);

class Supervisor {
 public:
  // The pid file at env.Places().warden_pid_file; the launcher at
  // env.Places().launcher, its command made by `make_launcher` (the agent's
  // vetting; tests pass one for their own directories), run to its end as a
  // real child; pauses and the clock of the env; failures reported to
  // `reporter`. Tests shorten `failure_pause`.
  Supervisor(helpers::LoggerPtr logger, Env& env, telemetry::Reporter& reporter,
             std::chrono::milliseconds failure_pause = kFailurePause,
             helpers::CommandMaker make_launcher = helpers::CmdCheckExecContext);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Takes the pid file for this process: locks it (the lock lasts as long as
  // the supervisor) and writes the process id (0644, digits only). While
  // another warden holds the lock, nothing is written and the refusal
  // message is returned ("warden is already running (pid N)"). Other
  // failures are reported; warden then goes on without a pid file.
  std::optional<std::string> writePid();
  // Runs the launcher once, to its end; pauses after a failure.
  void attemptRun();
  // Logs the pause and sleeps through it. The error is not used.
  void onError(const std::optional<Error>& error);
  // Removes the pid file at shutdown, reporting a failure, but only while
  // this supervisor holds its lock and the file still names this process:
  // a file that another warden or an administrator rewrote stays. Safe to
  // call from the signal watcher while attemptRun runs on another thread.
  void removePid();

 private:
  void report(const std::optional<Error>& error, std::string_view message,
              std::optional<telemetry::Fields> fields = std::nullopt);
  // Before an immediate restart: the short pause of a rapid-end storm.
  void beforeImmediateRestart();

  helpers::LoggerPtr logger_;
  Env& env_;
  telemetry::Reporter& reporter_;
  const std::chrono::milliseconds failure_pause_;
  helpers::CommandMaker make_launcher_;
  // Times of the latest immediate-restart ends (at most kRapidEndLimit + 1).
  std::deque<std::chrono::steady_clock::time_point> recent_ends_;
  bool slowed_ = false;
  // The locked pid file (close-on-exec), or -1.
  int pid_fd_ = -1;
};

}  // namespace zarvo::warden
