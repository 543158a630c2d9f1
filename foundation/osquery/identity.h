// Device identity from osquery: the host identifier from the running daemon,
// and (shell.h) the hardware UUID from a one-shot run of the daemon's shell.
//
// The daemon is reached through the env's osquery client (its socket, which
// must belong to root, as must the process serving on it) and paused on
// through the env, so that tests need neither /var/zarvo nor real waits.
#pragma once

#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/osquery/querier.h"
#include "foundation/osquery/shell.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::helpers {

// Opens a daemon client with 4 attempts 1 s apart, each waiting up to
// paths::kOsquerySocketWait for the socket, printing a line to `out` for each
// failed attempt and one on success. The caller owns (and closes) the client.
Result<std::unique_ptr<osquery::Querier>> GetNewOsqueryClient(Env& env,
                                                              std::ostream& out = std::cout);

// The daemon's host identifier ("uuid" of osquery_info), 5 attempts 1 s apart,
// each opening a client as GetNewOsqueryClient does.
Result<std::string> GetUUID(Env& env, std::ostream& out = std::cout);

// GetUUID, ending the process through the fatal path when it fails.
std::string GetUUIDDeprecated(Env& env, std::ostream& out = std::cout);

}  // namespace zarvo::helpers
