// Tells the service manager that warden is ready: systemd's notification
// protocol (sd_notify(3)), one datagram "READY=1\nMAINPID=<pid>" on the
// AF_UNIX socket that $NOTIFY_SOCKET names. The protocol is written out here
// rather than linked from libsystemd because warden stays small for the
// device's whole uptime: libsystemd would map its compression and crypto
// libraries too, and Debian ships no static archive of it.
#pragma once

#include <optional>
#include <string>

#include "foundation/errors/error.h"

namespace zarvo::warden {

// $NOTIFY_SOCKET, removed from the environment so that the launcher and
// what it starts do not speak for warden. Call before any thread starts.
std::optional<std::string> TakeNotifySocket();

// Sends the readiness message to `socket` (a path, or "@name" for an
// abstract socket). Nothing to do without a socket.
Status NotifyReady(const std::optional<std::string>& socket);

}  // namespace zarvo::warden
