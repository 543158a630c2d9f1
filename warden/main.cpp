// Entry of warden, the agent's service process: it writes its pid file, then
// keeps the osquery launcher running until SIGINT or SIGTERM ends it.
#include <signal.h>

#include "foundation/logging/logger.h"
#include "warden/shutdown.h"
#include "warden/supervisor.h"

int main() {
  using namespace zarvo;
  // Before any thread exists, so that all of them inherit the mask.
  warden::BlockShutdownSignals();
  // A closed log pipe must not end the service; the launcher gets the
  // default action back when it starts.
  ::signal(SIGPIPE, SIG_IGN);

  auto logger = helpers::NewLogger("warden");
  warden::Supervisor supervisor(logger, warden::RealSupervisorEffects());
  supervisor.writePid();
  warden::StartShutdownWatcher([&supervisor] { supervisor.removePid(); });
  for (;;) supervisor.attemptRun();
}
