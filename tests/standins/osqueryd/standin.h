// The two roles of the stand-in osquery daemon.
#pragma once

#include <string>

#include "tests/standins/osqueryd/fixture.h"

namespace zarvo::standin {

// Serves the extension manager on options.socket until SIGTERM or SIGINT.
int RunDaemon(const Options& options);
// Answers options.sql from the fixture and returns the exit status.
int RunShell(const Options& options);

// osquery's answer to SQL that the fixture does not know.
std::string UnknownQueryMessage(const std::string& sql);

}  // namespace zarvo::standin
