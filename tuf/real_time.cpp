// The real clock and sleep, for the client's Time.
#include <cerrno>
#include <ctime>

#include "tuf/tuf.h"

namespace tuf {

Time RealTime() {
  return Time{[] {
                // Read through the C library, so that tools that shift a process's
                // clock see their time here.
                timespec now{};
                ::clock_gettime(CLOCK_REALTIME, &now);
                return std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
              },
              [](std::chrono::milliseconds duration) {
                auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
                timespec left{static_cast<time_t>(seconds.count()),
                              static_cast<long>((duration - seconds).count() * 1000000)};
                while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
                }
              }};
}

}  // namespace tuf
