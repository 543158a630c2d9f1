// Which package format this machine uses.
#pragma once

#include <string>

#include "foundation/env/env.h"
#include "foundation/errors/error.h"
#include "foundation/exec/vetting.h"

namespace zarvo::helpers {

// "deb" or "rpm", or an error: from the package managers found through
// PATH (env.OnPath), then the release files (env.Files()), then the text of
// "lsb_release -d", its command made by `make_command` (the agent's
// vetting; tests pass their own) and run through the env.
Result<std::string> DetectPackageType(Env& env,
                                      const CommandMaker& make_command = CmdCheckExecContext);

}  // namespace zarvo::helpers
