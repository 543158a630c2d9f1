// Bounded retries and a few small value helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "foundation/errors/error.h"

namespace zarvo::helpers {

// How the agent waits between attempts: the env's pauses (SleepOf in
// foundation/env/env.h), which a test's env records instead of sleeping.
using SleepFunc = std::function<void(std::chrono::milliseconds)>;

// Calls `operation` up to `attempts` times, sleeping `pause` between failed
// attempts (never after the last). Returns success at the first success, the
// last attempt's error when every attempt fails, and success without calling
// anything when `attempts` is 0 or below.
Status Retry(const std::function<Status()>& operation, int attempts,
             std::chrono::milliseconds pause, const SleepFunc& sleep);

// The value as a 32-bit integer, or "int32 out of range".
Result<int32_t> SafeInt32(int64_t value);

}  // namespace zarvo::helpers
