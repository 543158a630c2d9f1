#include "foundation/exec/vetting.h"
#include "foundation/http/program_client.h"
#include "foundation/telemetry/poster_client.h"

namespace zarvo::telemetry {

Result<http::ClientPtr> MakePosterClient() {
  auto program = helpers::ProgramBesideSelf(kPosterProgramName);
  if (!program) return Fail(program.error());
  return std::make_shared<http::ProgramClient>(std::move(*program));
}

}  // namespace zarvo::telemetry
