// How warden ends: on the first SIGINT or SIGTERM, whatever the main loop is
// doing, after one last step, with status 0. SIGHUP does not end it: warden
// has no configuration of its own to read again (the launcher reads its own
// each time it starts), so a hangup is only logged.
#pragma once

#include <functional>

namespace zarvo::warden {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Called before any
// other thread starts, so that every thread inherits the mask and only the
// watcher takes the signals. Programs that warden starts get them unblocked.
void BlockShutdownSignals();

// Starts the watcher thread: on each SIGHUP it runs `on_hangup` and goes on
// waiting; on the first SIGINT or SIGTERM it runs `last_step`, then ends the
// process with status 0 at once, without signalling or waiting for anything
// warden started.
void StartShutdownWatcher(
    std::function<void()> last_step, std::function<void()> on_hangup = [] {});

}  // namespace zarvo::warden
