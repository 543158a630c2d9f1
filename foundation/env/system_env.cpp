#include "foundation/env/system_env.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "foundation/exec/vetting.h"

namespace zarvo {
namespace {

std::atomic<SystemEnv*>& Installed() {
  static std::atomic<SystemEnv*> env{nullptr};
  return env;
}

Error Unavailable(std::string_view what) {
  return Error::New(fmt::format("{} is not available in this program", what));
}

}  // namespace

void SystemEnv::Install(Makers makers) {
  // Replaced only at the start of main, before anything holds the old one;
  // the old one is left alive all the same.
  Installed().store(new SystemEnv(std::move(makers)), std::memory_order_release);
}

Env& Env::Default() {
  if (SystemEnv* env = Installed().load(std::memory_order_acquire)) return *env;
  // A program that installed nothing (a test program, a tool): the real
  // system without clients, made once whichever thread asks first.
  static SystemEnv* bare = new SystemEnv(SystemEnv::Makers{});
  return *bare;
}

std::chrono::system_clock::time_point SystemEnv::Now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemEnv::SteadyNow() {
  return std::chrono::steady_clock::now();
}

void SystemEnv::SleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

helpers::ConfigResult SystemEnv::ReadConfig(const helpers::LoggerPtr& logger) {
  return helpers::GetConfigAt(places_.config_file, logger);
}

Result<http::ClientPtr> SystemEnv::NewPinnedClient() {
  if (!makers_.pinned_client) return Fail(Unavailable("the service client"));
  return makers_.pinned_client(places_.pinned_certificate);
}

Result<http::ClientPtr> SystemEnv::NewSystemTrustClient() {
  if (!makers_.system_trust_client) return Fail(Unavailable("the update client"));
  return makers_.system_trust_client();
}

Result<std::unique_ptr<osquery::Querier>> SystemEnv::NewOsqueryClient(
    std::chrono::milliseconds open_timeout, osquery::SocketTrust trust) {
  if (!makers_.osquery_client) return Fail(Unavailable("the osquery client"));
  return makers_.osquery_client(places_.osquery_socket, open_timeout, trust);
}

Status SystemEnv::RunCommand(exec::Command& command) { return command.Run(); }

Result<std::string> SystemEnv::CommandOutput(exec::Command& command) { return command.Output(); }

bool SystemEnv::OnPath(std::string_view program) {
  auto found = helpers::LookPath(program);
  return found.has_value() && found->starts_with('/');
}

}  // namespace zarvo
