/*
 * Makes a client that runs a program found beside the current one. The lookup waits until the
 * installed function is called, so its failure surfaces there.
 */
#include "foundation/env/system_env.h"
#include "foundation/exec/vetting.h"
#include "foundation/http/program_client.h"
#include "foundation/telemetry/poster_client.h"

namespace zarvo::telemetry {

Result<http::ClientPtr> MakePosterClient() {
  auto program = helpers::ProgramBesideSelf(kPosterProgramName);
  if (!program) return Fail(program.error());
  return std::make_shared<http::ProgramClient>(std::move(*program));
}

void InstallPosterEnv() {
  // The string argument is ignored, as the program is found by name.
  SystemEnv::Install({.pinned_client = [](const std::string&) { return MakePosterClient(); },
                      .system_trust_client = nullptr,
                      .osquery_client = nullptr});
}

}  // namespace zarvo::telemetry
