#include "cli/service_control.h"

#include "foundation/env/env.h"
#include "foundation/telemetry/reporter.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "foundation/exec/vetting.h"
#include "foundation/paths.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

constexpr const char* kUnknownPackageManager = "unknown package manager";

// Runs the first service command that succeeds. When none does, the error
// wraps the last command's failure (each command reports its own).
Status firstSucceeding(ServiceSystem& system,
                       const std::vector<std::vector<std::string>>& commands) {
  std::optional<Error> last;
  for (const auto& command : commands) {
    std::vector<std::string> args(command.begin() + 1, command.end());
    auto ran = system.run(command.front(), args);
    if (ran) return {};
    last = ran.error();
  }
  const std::string message = "every service command failed";
  return Fail(last ? Error::Formatted(message, *last) : Error::Plain(message));
}

void OrFatal(const Status& status) {
  if (!status) Fatal(status.error().Message());
}

}  // namespace

ServiceSystem RealServiceSystem() {
  ServiceSystem system;
  system.run = [](const std::string& program, const std::vector<std::string>& args) -> Status {
    // A refused vetting is reported by telemetry; the program runs all the same.
    auto soft = telemetry::SoftCmdCheckExec(program, args);
    soft.command.Stdin(exec::Stream::kNull).Stdout(exec::Stream::kNull).Stderr(exec::Stream::kNull);
    return soft.command.Run();
  };
  system.on_path = [](std::string_view program) {
    auto found = helpers::LookPath(program);
    return found.has_value() && found->starts_with('/');
  };
  system.remove_all = [](const std::string& path) -> Status {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return Fail(PathError("remove", path, error.value()));
    return {};
  };
  system.telemetry_info = [](std::string_view message, telemetry::RateLimit rate_limit) {
    if (rate_limit == telemetry::RateLimit::kApplied) {
      telemetry::Info(nullptr, message, telemetry::Fields{});
    } else {
      telemetry::InfoNoRateLimiting(nullptr, message, telemetry::Fields{});
    }
  };
  system.sleep = helpers::RealSleep;
  system.out = &std::cout;
  return system;
}

namespace {

// The steps behind the commands, without their announcement.
Status startService(ServiceSystem& system) {
  auto started = firstSucceeding(
      system, {{"systemctl", "start", kServiceUnit}, {"service", kServiceName, "start"}});
  if (!started)
    return Fail(Error::Formatted("Could not start Zarvo Device Monitor.", started.error()));
  *system.out << "Started Zarvo Device Monitor\n";
  return {};
}

Status stopService(ServiceSystem& system) {
  auto stopped = firstSucceeding(
      system, {{"systemctl", "stop", kServiceUnit}, {"service", kServiceName, "stop"}});
  if (!stopped)
    return Fail(Error::Formatted("Could not stop Zarvo Device Monitor.", stopped.error()));
  *system.out << "Stopped Zarvo Device Monitor\n";
  return {};
}

}  // namespace

Status StartWith(ServiceSystem& system) {
  system.telemetry_info("Running zarvo-cli start", telemetry::RateLimit::kApplied);
  *system.out << "Starting Zarvo Device Monitor...\n";
  system.out->flush();
  return startService(system);
}

Status StopWith(ServiceSystem& system) {
  system.telemetry_info("Running zarvo-cli stop", telemetry::RateLimit::kApplied);
  *system.out << "Stopping Zarvo Device Monitor...\n";
  system.out->flush();
  return stopService(system);
}

Status ResetWith(ServiceSystem& system) {
  system.telemetry_info("Running zarvo-cli reset", telemetry::RateLimit::kApplied);
  if (auto stopped = StopWith(system); !stopped) return stopped;
  system.out->flush();
  system.sleep(kResetPause);
  *system.out << "Removing cache...\n";
  if (auto removed = system.remove_all(paths::kOsqueryDatabase); !removed) {
    *system.out << "Failed to remove cache " << removed.error().Message() << "\n";
  }
  system.out->flush();
  system.sleep(kResetPause);
  return StartWith(system);
}

std::string packageManager(const ServiceSystem& system) {
  if (system.on_path("dpkg")) return "dpkg";
  if (system.on_path("rpm")) return "rpm";
  return kUnknownPackageManager;
}

namespace {

Status removePackage(ServiceSystem& system) {
  std::string manager = packageManager(system);
  std::vector<std::string> args;
  if (manager == "dpkg") {
    args = {"-P", kPackageName};  // purge: the configuration files go too
  } else if (manager == "rpm") {
    args = {"-e", kPackageName};
  } else {
    return Fail(Error::New("Unknown package manager for uninstall"));
  }
  if (auto removed = system.run(manager, args); !removed) {
    return Fail(Error::Formatted(
        "Error uninstalling Zarvo Device Monitor " + removed.error().Message(), removed.error()));
  }
  *system.out << "Uninstall successful.\n";
  return {};
}

}  // namespace

Status UninstallWith(bool deactivate, const std::string& secret, ServiceSystem& system, Env& env) {
  system.telemetry_info("Running zarvo-cli uninstall", telemetry::RateLimit::kBypassed);
  if (deactivate) {
    if (auto done = Deactivate(env, secret, *system.out); !done) return done;
  }
  *system.out << "Uninstalling Zarvo Device Monitor...\n";
  system.out->flush();
  return removePackage(system);
}

namespace {
ServiceSystem SystemOf(Env& env, telemetry::Reporter& reporter, std::ostream& out) {
  ServiceSystem system = RealServiceSystem();
  system.run = [&env](const std::string& program, const std::vector<std::string>& args) -> Status {
    auto soft = telemetry::SoftCmdCheckExec(program, args);
    soft.command.Stdin(exec::Stream::kNull).Stdout(exec::Stream::kNull).Stderr(exec::Stream::kNull);
    return env.RunCommand(soft.command);
  };
  system.on_path = [&env](std::string_view program) { return env.OnPath(program); };
  system.remove_all = [&env](const std::string& path) { return env.Files().RemoveAll(path); };
  system.telemetry_info = [&reporter](std::string_view message, telemetry::RateLimit rate_limit) {
    reporter.Info(nullptr, message, telemetry::Fields{}, rate_limit);
  };
  system.sleep = SleepOf(env);
  system.out = &out;
  return system;
}
}  // namespace

Status Start(Env& env, telemetry::Reporter& reporter, std::ostream& out) {
  ServiceSystem system = SystemOf(env, reporter, out);
  return StartWith(system);
}

Status Stop(Env& env, telemetry::Reporter& reporter, std::ostream& out) {
  ServiceSystem system = SystemOf(env, reporter, out);
  return StopWith(system);
}

void Start() {
  ServiceSystem system = RealServiceSystem();
  OrFatal(StartWith(system));
}

void Stop() {
  ServiceSystem system = RealServiceSystem();
  OrFatal(StopWith(system));
}

void Reset() {
  ServiceSystem system = RealServiceSystem();
  OrFatal(ResetWith(system));
}

void Uninstall(bool deactivate, const std::string& secret) {
  ServiceSystem system = RealServiceSystem();
  OrFatal(UninstallWith(deactivate, secret, system, Env::Default()));
}

}  // namespace zarvo::cli
