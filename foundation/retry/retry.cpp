/*
 * Repeats an operation that can fail and narrows integers with a range check.
 */
#include "foundation/retry/retry.h"

#include <limits>

namespace zarvo::helpers {

Status Retry(const std::function<Status()>& operation, int attempts,
             std::chrono::milliseconds pause, const SleepFunc& sleep) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    Status status = operation();
    if (status) return {};
    if (attempt == attempts) return status;
    // With 3 attempts that all fail this runs twice, as the third failure returns above.
    sleep(pause);
  }
  return {};
}

Result<int32_t> SafeInt32(int64_t value) {
  // The comparison is made in 64 bits: 2147483647 passes and 2147483648 fails.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return Fail(Error::New("int32 out of range"));
  }
  return static_cast<int32_t>(value);
}

}  // namespace zarvo::helpers
