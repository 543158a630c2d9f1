// The retry policy around single transfer attempts.
#include <fmt/format.h>

#include <algorithm>

#include "tuf/internal.h"

namespace tuf::internal {

Status FetchWithRetry(Fetcher& fetcher, const Time& time, const std::string& url,
                      uint64_t max_length, const BodySink& sink) {
  const TimePoint start = time.now();
  Result<int> result = 0;
  for (;;) {
    bool delivered = false;
    result = fetcher.Get(url, max_length, [&](std::string_view chunk) {
      delivered = true;
      return sink(chunk);
    });
    // Bytes already handed on cannot be taken back, so such a failure ends
    // the transfer; so does a body over its limit, which a retry would repeat.
    // A deadline or a refused redirect would only be met again.
    bool retry = result ? (*result >= 500 && *result <= 599)
                        : !delivered && !result.error().Is(ErrBodyTooLarge) &&
                              !result.error().Is(ErrDeadlinePassed) &&
                              !result.error().Is(ErrRedirectRefused);
    if (!retry) break;
    time.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryDelay));
    if (time.now() - start >= kRetryWindow) break;
  }
  if (!result) {
    const Error& cause = result.error();
    if (cause.Is(ErrTransfer) || cause.Is(ErrVerification) || cause.Is(ErrStore)) {
      return Fail(Wrap(cause, fmt::format("Get \"{}\"", url)));
    }
    return Fail(TransferError(fmt::format("Get \"{}\": {}", url, cause.Message())));
  }
  if (*result == 404) {
    return Fail(
        Error::Formatted(fmt::format("Get \"{}\": {}", url, ErrNotFound.Message()), ErrNotFound));
  }
  if (*result != 200) {
    return Fail(TransferError(fmt::format("Get \"{}\": unexpected HTTP status {}", url, *result)));
  }
  return {};
}

}  // namespace tuf::internal

namespace tuf {

std::chrono::milliseconds TransferDeadline(uint64_t max_length, uint64_t min_bytes_per_second,
                                           std::chrono::milliseconds floor) {
  // Capped at 2^27 ms (about a day and a half), or the floor where that is
  // longer: far beyond any real bound, and no overflow on the way.
  constexpr uint64_t kCapMs = 1ull << 27;
  const uint64_t rate = std::max<uint64_t>(min_bytes_per_second, 1);
  const uint64_t seconds = max_length / rate;
  const uint64_t ms =
      seconds >= kCapMs / 1000 ? kCapMs : seconds * 1000 + (max_length % rate) * 1000 / rate;
  return std::max(floor, std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

}  // namespace tuf
