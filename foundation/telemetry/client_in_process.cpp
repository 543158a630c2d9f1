// The telemetry client of programs that already map the service client: the
// pinned client in process.
#include "foundation/http/client.h"
#include "foundation/telemetry/sender.h"

namespace zarvo::telemetry {

Result<http::ClientPtr> MakeTelemetryClient() {
  return helpers::MakePinnedClient(helpers::kCertificatePath);
}

}  // namespace zarvo::telemetry
