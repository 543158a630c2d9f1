// Everything the agent reaches outside its own process, behind one
// interface: time and pauses, the fixed places, the configuration file, the
// service clients, the osquery daemon, other programs and the file system.
// Operations take an Env& (or the part they need, such as FileSystem&) and
// nothing else of the outside world, so that a test hands in
// tests/support/fake_env.h and a program the real one (SystemEnv).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "foundation/errors/error.h"
#include "foundation/exec/process.h"
#include "foundation/files/file_system.h"
#include "foundation/http/client.h"
#include "foundation/logging/logger.h"
#include "foundation/osquery/querier.h"
#include "foundation/paths.h"
#include "foundation/retry/retry.h"

namespace zarvo {

class Env {
 public:
  virtual ~Env() = default;

  // The process's own: the real system with the parts its program installed
  // (SystemEnv::Install). Never destroyed.
  static Env& Default();

  // Time. The system clock for what is stored or sent, the steady clock for
  // measuring; SleepFor pauses the calling thread.
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;

  // The fixed places.
  virtual const paths::Locations& Places() const = 0;

  // The configuration file at Places().config_file, vetted and decoded as
  // helpers::GetConfigAt does. A null logger discards.
  virtual helpers::ConfigResult ReadConfig(const helpers::LoggerPtr& logger) = 0;

  // A service client trusting exactly the pinned certificate
  // (Places().pinned_certificate), and one trusting the system's store.
  virtual Result<http::ClientPtr> NewPinnedClient() = 0;
  virtual Result<http::ClientPtr> NewSystemTrustClient() = 0;

  // One opening of a client on the osquery daemon's socket
  // (Places().osquery_socket), waiting at most `open_timeout` for it.
  virtual Result<std::unique_ptr<osquery::Querier>> NewOsqueryClient(
      std::chrono::milliseconds open_timeout, osquery::SocketTrust trust) = 0;

  // Runs the command to its end (exec::Command::Run), or to its end with
  // its standard output (exec::Command::Output).
  virtual Status RunCommand(exec::Command& command) = 0;
  virtual Result<std::string> CommandOutput(exec::Command& command) = 0;
  // Whether `program` is found through PATH as an absolute path.
  virtual bool OnPath(std::string_view program) = 0;

  virtual FileSystem& Files() = 0;
};

// The env's pauses in the form Retry takes.
inline helpers::SleepFunc SleepOf(Env& env) {
  return [&env](std::chrono::milliseconds duration) { env.SleepFor(duration); };
}

}  // namespace zarvo
