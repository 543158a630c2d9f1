// How warden ends: on the first SIGINT or SIGTERM, whatever the main loop is
// doing, after one last step, with status 0.
#pragma once

#include <functional>

namespace zarvo::warden {

// Blocks SIGINT and SIGTERM in the calling thread. Called before any other
// thread starts, so that every thread inherits the mask and only the watcher
// takes the signals. Programs that warden starts get them unblocked.
void BlockShutdownSignals();

// Starts the watcher thread: it waits for the first SIGINT or SIGTERM, runs
// `last_step`, then ends the process with status 0 at once, without
// signalling or waiting for anything warden started.
void StartShutdownWatcher(std::function<void()> last_step);

}  // namespace zarvo::warden
