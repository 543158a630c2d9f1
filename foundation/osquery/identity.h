// Device identity from osquery: the host identifier from the running daemon,
// and (shell.h) the hardware UUID from a one-shot run of the daemon's shell.
//
// Each public operation has an inner form, its name ending in `With`, taking
// its outside effects (socket path, time-outs, pauses, output, the program and
// how it is started) so that tests need neither /var/zarvo nor real waits; the
// public forms pass the fixed locations and the real effects.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"
#include "foundation/exec/process.h"
#include "foundation/osquery/daemon_client.h"
#include "foundation/osquery/shell.h"
#include "foundation/paths.h"
#include "foundation/retry/retry.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::helpers {

// The daemon's extension socket, paths::kOsquerySocket.
std::string SocketPath();

// Where and how the daemon is reached.
struct DaemonAccess {
  std::string socket_path;
  std::chrono::milliseconds open_timeout = paths::kOsquerySocketWait;
  SleepFunc sleep = RealSleep;
  // Progress lines of the client opening.
  std::ostream* out = nullptr;
  // Who must own the socket and serve on it before the daemon's identity is
  // believed: root, except in tests.
  uid_t trusted_owner = 0;
};
// The real one: SocketPath(), paths::kOsquerySocketWait, real pauses, standard output.
DaemonAccess RealDaemonAccess();

// Opens a daemon client (trusted as DaemonClient::OpenTrusted says) with 4 attempts 1 s apart,
// printing a line for each failed attempt and one on success. The caller owns (and closes) the
// client.
Result<std::unique_ptr<osquery::DaemonClient>> GetNewOsqueryClient();
Result<std::unique_ptr<osquery::DaemonClient>> getNewOsqueryClientWith(const DaemonAccess& access);

// The daemon's host identifier ("uuid" of osquery_info), 5 attempts 1 s apart.
Result<std::string> GetUUID();
Result<std::string> getUUIDWith(const DaemonAccess& access);

// GetUUID, ending the process through the fatal path when it fails.
std::string GetUUIDDeprecated();
std::string getUUIDDeprecatedWith(const DaemonAccess& access);

// Through the env (its socket, its pauses; lines on standard output).
Result<std::unique_ptr<osquery::DaemonClient>> GetNewOsqueryClient(Env& env);
Result<std::string> GetUUID(Env& env);
std::string GetUUIDDeprecated(Env& env);

}  // namespace zarvo::helpers
