// Entry of warden, the agent's service process: it takes the pid file, tells
// the service manager it is ready, then keeps the osquery launcher running
// until SIGINT or SIGTERM ends it.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "foundation/buildflags/buildflags.h"
#include "foundation/env/env.h"
#include "foundation/logging/logger.h"
#include "foundation/telemetry/poster_client.h"
#include "foundation/telemetry/reporter.h"
#include "warden/journal_log.h"
#include "warden/options.h"
#include "warden/readiness.h"
#include "warden/shutdown.h"
#include "warden/supervisor.h"

int main(int argc, char** argv) {
  using namespace zarvo;
  // Its telemetry is posted by zarvo-post: this program maps no TLS library.
  telemetry::InstallPosterEnv();
  const warden::Invocation invocation =
      warden::ParseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                             warden::VersionText(buildflags::Version, buildflags::Environment));
  switch (invocation.kind) {
    case warden::Invocation::Kind::kPrint:
      std::cout << invocation.text << std::flush;
      return std::cout ? 0 : 1;
    case warden::Invocation::Kind::kUsageError:
      std::cerr << invocation.text;
      return 2;
    case warden::Invocation::Kind::kSupervise:
      break;
  }

  // Descriptors a caller left open (an installer's pipes and locks, when the
  // init script starts warden) must not live on in warden and the launcher:
  // an open pipe end keeps its reader waiting for an end that never comes.
  ::close_range(3, ~0U, 0);
  // Before any thread exists, so that all of them inherit the mask (and the
  // environment is changed by no one else).
  warden::BlockShutdownSignals();
  const auto notify_socket = warden::TakeNotifySocket();
  // A closed log pipe must not end the service; the launcher gets the
  // default action back when it starts.
  ::signal(SIGPIPE, SIG_IGN);

  auto logger = warden::NewWardenLogger();
  warden::Supervisor supervisor(logger, Env::Default(), telemetry::ProcessReporter());
  if (auto refusal = supervisor.writePid()) {
    std::cerr << *refusal << "\n";
    return 1;
  }
  warden::StartShutdownWatcher(
      [&supervisor] { supervisor.removePid(); },
      [&logger] {
        logger->Log({"msg", "SIGHUP received; nothing to reload, still running"});
      });
  // Ready once the pid file names this process, so that a status asked right
  // after the start sees it.
  if (auto notified = warden::NotifyReady(notify_socket); !notified) {
    logger->Error(notified.error(), {"msg", "could not notify the service manager"});
  }
  for (;;) supervisor.attemptRun();
}
