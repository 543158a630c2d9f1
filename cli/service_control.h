// `zarvo-cli start`, `stop`, `reset` and `uninstall`: the agent as a system
// service and as an installed package.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "foundation/errors/error.h"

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

// The commands, through the env (its programs, PATH, file system and
// pauses), the reporter and `out`. Errors whose text is the fatal message of
// the command.
Status Start(Env& env, telemetry::Reporter& reporter, std::ostream& out);
Status Stop(Env& env, telemetry::Reporter& reporter, std::ostream& out);
Status Reset(Env& env, telemetry::Reporter& reporter, std::ostream& out);
// Deactivates first when asked (cli::Deactivate through the env); a failed
// deactivation keeps the package.
Status Uninstall(Env& env, telemetry::Reporter& reporter, std::ostream& out, bool deactivate,
                 const std::string& secret);
// "dpkg", "rpm" or "unknown package manager"; dpkg wins when both are found.
std::string packageManager(Env& env);

// The commands with the real world: return on success, end fatally on failure.
void Start();
void Stop();
void Reset();
void Uninstall(bool deactivate, const std::string& secret);

}  // namespace zarvo::cli
