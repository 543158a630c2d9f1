// The telemetry client of a program that must stay small: each send runs the
// poster program beside it, vetted like every program the agent starts.
#include "foundation/exec/vetting.h"
#include "foundation/http/program_client.h"
#include "foundation/telemetry/sender.h"

namespace zarvo::telemetry {

Result<http::ClientPtr> MakeTelemetryClient() {
  auto program = helpers::ProgramBesideSelf(kPosterProgramName);
  if (!program) return Fail(program.error());
  return std::make_shared<http::ProgramClient>(std::move(*program));
}

}  // namespace zarvo::telemetry
