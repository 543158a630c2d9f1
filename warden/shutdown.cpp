#include "warden/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace zarvo::warden {
namespace {

sigset_t WatchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t signals = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StartShutdownWatcher(std::function<void()> last_step, std::function<void()> on_hangup) {
  std::thread([last_step = std::move(last_step), on_hangup = std::move(on_hangup)] {
    sigset_t signals = WatchedSignals();
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (received != SIGHUP) break;
      on_hangup();
    }
    last_step();
    // A plain _exit: the launcher is left as it is, neither signalled nor
    // waited for, and pending telemetry is dropped.
    ::_exit(0);
  }).detach();
}

}  // namespace zarvo::warden
