#include "cli/service_control.h"

#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/deactivate.h"
#include "foundation/env/env.h"
#include "foundation/exec/vetting.h"
#include "foundation/telemetry/reporter.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

constexpr const char* kUnknownPackageManager = "unknown package manager";

// Runs a system program to its end, its output discarded; fails on a start
// failure or a non-zero exit status. A refused vetting is reported by
// telemetry; the program runs all the same.
Status runProgram(Env& env, const std::string& program, std::vector<std::string> args) {
  auto soft = telemetry::SoftCmdCheckExec(program, std::move(args));
  soft.command.Stdin(exec::Stream::kNull).Stdout(exec::Stream::kNull).Stderr(exec::Stream::kNull);
  return env.RunCommand(soft.command);
}

// Runs the first service command that succeeds. When none does, the error
// wraps the last command's failure (each command reports its own).
Status firstSucceeding(Env& env, const std::vector<std::vector<std::string>>& commands) {
  std::optional<Error> last;
  for (const auto& command : commands) {
    std::vector<std::string> args(command.begin() + 1, command.end());
    auto ran = runProgram(env, command.front(), std::move(args));
    if (ran) return {};
    last = ran.error();
  }
  const std::string message = "every service command failed";
  return Fail(last ? Error::Formatted(message, *last) : Error::Plain(message));
}

void OrFatal(const Status& status) {
  if (!status) Fatal(status.error().Message());
}

// The steps behind the commands, without their announcement.
Status startService(Env& env, std::ostream& out) {
  auto started = firstSucceeding(
      env, {{"systemctl", "start", kServiceUnit}, {"service", kServiceName, "start"}});
  if (!started)
    return Fail(Error::Formatted("Could not start Zarvo Device Monitor.", started.error()));
  out << "Started Zarvo Device Monitor\n";
  return {};
}

Status stopService(Env& env, std::ostream& out) {
  auto stopped = firstSucceeding(
      env, {{"systemctl", "stop", kServiceUnit}, {"service", kServiceName, "stop"}});
  if (!stopped)
    return Fail(Error::Formatted("Could not stop Zarvo Device Monitor.", stopped.error()));
  out << "Stopped Zarvo Device Monitor\n";
  return {};
}

void report(telemetry::Reporter& reporter, std::string_view message,
            telemetry::RateLimit rate_limit) {
  reporter.Info(nullptr, message, telemetry::Fields{}, rate_limit);
}

}  // namespace

Status Start(Env& env, telemetry::Reporter& reporter, std::ostream& out) {
  report(reporter, "Running zarvo-cli start", telemetry::RateLimit::kApplied);
  out << "Starting Zarvo Device Monitor...\n";
  out.flush();
  return startService(env, out);
}

Status Stop(Env& env, telemetry::Reporter& reporter, std::ostream& out) {
  report(reporter, "Running zarvo-cli stop", telemetry::RateLimit::kApplied);
  out << "Stopping Zarvo Device Monitor...\n";
  out.flush();
  return stopService(env, out);
}

Status Reset(Env& env, telemetry::Reporter& reporter, std::ostream& out) {
  report(reporter, "Running zarvo-cli reset", telemetry::RateLimit::kApplied);
  if (auto stopped = Stop(env, reporter, out); !stopped) return stopped;
  out.flush();
  env.SleepFor(kResetPause);
  out << "Removing cache...\n";
  if (auto removed = env.Files().RemoveAll(env.Places().osquery_database); !removed) {
    out << "Failed to remove cache " << removed.error().Message() << "\n";
  }
  out.flush();
  env.SleepFor(kResetPause);
  return Start(env, reporter, out);
}

std::string packageManager(Env& env) {
  if (env.OnPath("dpkg")) return "dpkg";
  if (env.OnPath("rpm")) return "rpm";
  return kUnknownPackageManager;
}

namespace {

Status removePackage(Env& env, std::ostream& out) {
  std::string manager = packageManager(env);
  std::vector<std::string> args;
  if (manager == "dpkg") {
    args = {"-P", kPackageName};  // purge: the configuration files go too
  } else if (manager == "rpm") {
    args = {"-e", kPackageName};
  } else {
    return Fail(Error::New("Unknown package manager for uninstall"));
  }
  if (auto removed = runProgram(env, manager, std::move(args)); !removed) {
    return Fail(Error::Formatted(
        "Error uninstalling Zarvo Device Monitor " + removed.error().Message(), removed.error()));
  }
  out << "Uninstall successful.\n";
  return {};
}

}  // namespace

Status Uninstall(Env& env, telemetry::Reporter& reporter, std::ostream& out, bool deactivate,
                 const std::string& secret) {
  report(reporter, "Running zarvo-cli uninstall", telemetry::RateLimit::kBypassed);
  if (deactivate) {
    if (auto done = Deactivate(env, secret, out); !done) return done;
  }
  out << "Uninstalling Zarvo Device Monitor...\n";
  out.flush();
  return removePackage(env, out);
}

void Start() { OrFatal(Start(Env::Default(), telemetry::ProcessReporter(), std::cout)); }

void Stop() { OrFatal(Stop(Env::Default(), telemetry::ProcessReporter(), std::cout)); }

void Reset() { OrFatal(Reset(Env::Default(), telemetry::ProcessReporter(), std::cout)); }

void Uninstall(bool deactivate, const std::string& secret) {
  OrFatal(Uninstall(Env::Default(), telemetry::ProcessReporter(), std::cout, deactivate, secret));
}

}  // namespace zarvo::cli
