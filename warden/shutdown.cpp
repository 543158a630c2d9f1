/*
 * Ends the process from a detached thread that waits for SIGINT or SIGTERM. BlockShutdownSignals
 * has to run first, because an unblocked signal would take its default action instead of reaching
 * sigwait.
 */
#include "warden/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "foundation/terminate/terminate.h"

namespace zarvo::warden {
namespace {

sigset_t ShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StartShutdownWatcher(std::function<void()> last_step) {
  std::thread([last_step = std::move(last_step)] {
    sigset_t signals = ShutdownSignals();
    int received = 0;
    // sigwait returns nonzero on an error, so the last step runs only after a signal was really
    // taken.
    while (sigwait(&signals, &received) != 0) {
    }
    last_step();
    ExitNow(0);
  }).detach();
}

}  // namespace zarvo::warden
