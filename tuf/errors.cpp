// Failure kinds, fixed error values and small shared helpers.
#include <fmt/format.h>

#include <cerrno>
#include <ctime>

#include "tuf/internal.h"

namespace tuf {

const Error ErrStore = Error::Sentinel("local metadata store failure");
const Error ErrTransfer = Error::Sentinel("repository transfer failure");
const Error ErrVerification = Error::Sentinel("verification failure");
const Error ErrNotFound = Error::Formatted("file not found", ErrTransfer);
const Error ErrTargetNotFound = Error::Formatted("target not found", ErrVerification);
const Error ErrNoTrustedRoot = Error::Formatted("no trusted root metadata", ErrStore);
const Error ErrBodyTooLarge =
    Error::Formatted("response body larger than its length limit", ErrVerification);
const Error ErrDeadlinePassed = Error::Formatted("transfer deadline passed", ErrTransfer);
const Error ErrRedirectRefused =
    Error::Formatted("redirect refused (from https to another protocol, or too many)", ErrTransfer);

FailureKind Classify(const Error& failure) {
  if (failure.Is(ErrVerification)) return FailureKind::kVerification;
  if (failure.Is(ErrStore)) return FailureKind::kStore;
  return FailureKind::kTransfer;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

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

namespace internal {

Error StoreError(std::string message) { return Error::Formatted(std::move(message), ErrStore); }
Error TransferError(std::string message) {
  return Error::Formatted(std::move(message), ErrTransfer);
}
Error VerificationError(std::string message) {
  return Error::Formatted(std::move(message), ErrVerification);
}
Error Wrap(const Error& cause, std::string_view context) {
  return Error::Formatted(fmt::format("{}: {}", context, cause.Message()), cause);
}

}  // namespace internal
}  // namespace tuf
