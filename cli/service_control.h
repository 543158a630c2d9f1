// `zarvo-cli start`, `stop`, `reset` and `uninstall`: the agent as a system
// service and as an installed package.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/deactivate.h"
#include "foundation/errors/error.h"
#include "foundation/retry/retry.h"
#include "foundation/telemetry/telemetry.h"

namespace zarvo {
class Env;
}  // namespace zarvo
namespace zarvo::telemetry {
class Reporter;
}  // namespace zarvo::telemetry

namespace zarvo::cli {

// The service manager's unit, the older service command's name, and the package.
inline constexpr const char* kServiceUnit = "zarvo.service";
inline constexpr const char* kServiceName = "zarvo";
inline constexpr const char* kPackageName = "zarvo";
// Each of reset's two waits: around the removal of the database.
inline constexpr std::chrono::milliseconds kResetPause = std::chrono::seconds(5);

// What the service commands reach outside themselves; tests pass substitutes.
struct ServiceSystem {
  // Runs a system program to its end, its output discarded; fails on a start
  // failure or a non-zero exit status.
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> run;
  // Whether the program is found through PATH.
  std::function<bool(std::string_view program)> on_path;
  // Removes the path with everything below it; a missing path is no failure.
  std::function<Status(const std::string& path)> remove_all;
  // Queues a telemetry message with an empty field map.
  std::function<void(std::string_view message, telemetry::RateLimit rate_limit)> telemetry_info;
  helpers::SleepFunc sleep;
  std::ostream* out = nullptr;
};

// Programs vetted through SoftCmdCheckExec, the real PATH, file system,
// telemetry and sleep, standard output.
ServiceSystem RealServiceSystem();

// Errors whose text is the fatal message of the command.
Status StartWith(ServiceSystem& system);
Status StopWith(ServiceSystem& system);
Status ResetWith(ServiceSystem& system);
// "dpkg", "rpm" or "unknown package manager"; dpkg wins when both are found.
std::string packageManager(const ServiceSystem& system);
// Deactivation goes through `env` (Deactivate).
Status UninstallWith(bool deactivate, const std::string& secret, ServiceSystem& system, Env& env);

// The commands: return on success, end fatally on failure.
// Through the env (its programs and file system), the reporter and `out`.
Status Start(Env& env, telemetry::Reporter& reporter, std::ostream& out);
Status Stop(Env& env, telemetry::Reporter& reporter, std::ostream& out);

void Start();
void Stop();
void Reset();
void Uninstall(bool deactivate, const std::string& secret);

}  // namespace zarvo::cli
