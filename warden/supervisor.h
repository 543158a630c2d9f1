// The supervisor's work: record warden's process id, keep the osquery
// launcher running, report how it fails and pause after failures.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/exec/process.h"
#include "foundation/logging/logger.h"
#include "foundation/paths.h"
#include "foundation/retry/retry.h"
#include "foundation/telemetry/telemetry.h"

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

// Sends a failure report: telemetry::Error in the program.
using Reporter =
    std::function<void(const helpers::LoggerPtr& logger, const std::optional<Error>& error,
                       std::string_view message, std::optional<telemetry::Fields> fields)>;

// What the supervisor reaches outside itself; tests pass substitutes.
struct SupervisorEffects {
  std::string pid_file;
  // The vetted launcher command, or the vetting's refusal.
  std::function<Result<exec::Command>()> launcher_command;
  Reporter report;
  helpers::SleepFunc sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Tests shorten it; the program always uses kFailurePause.
  std::chrono::milliseconds failure_pause = kFailurePause;
};

// The pid file GetWardenPidFile names, the launcher at paths::kLauncher vetted by
// CmdCheckExec, telemetry::Error, real sleeps and the steady clock.
SupervisorEffects RealSupervisorEffects();

class Supervisor {
 public:
  Supervisor(helpers::LoggerPtr logger, SupervisorEffects effects);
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
  SupervisorEffects effects_;
  // Times of the latest immediate-restart ends (at most kRapidEndLimit + 1).
  std::deque<std::chrono::steady_clock::time_point> recent_ends_;
  bool slowed_ = false;
  // The locked pid file (close-on-exec), or -1.
  int pid_fd_ = -1;
};

}  // namespace zarvo::warden
