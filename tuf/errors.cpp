// Failure kinds, fixed error values and the errors of each kind.
#include <fmt/format.h>

#include "tuf/internal.h"

namespace tuf {

// Classify tells failures apart by these three roots, and the errors below each wrap one. They
// must be defined first, since initialisation within a file follows definition order.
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

// Verification wins if an error matches more than one root, and an error matching none counts as a
// transfer failure.
FailureKind Classify(const Error& failure) {
  if (failure.Is(ErrVerification)) return FailureKind::kVerification;
  if (failure.Is(ErrStore)) return FailureKind::kStore;
  return FailureKind::kTransfer;
}

namespace internal {

Error StoreError(std::string message) { return Error::Formatted(std::move(message), ErrStore); }
// Only a store failure is kept as the cause. Any other is dropped, so that a verification cause
// can't make Classify report this error as something else.
Error StoreError(std::string message, const Error& cause) {
  if (Classify(cause) == FailureKind::kStore) return Error::Formatted(std::move(message), cause);
  return StoreError(std::move(message));
}
Error TransferError(std::string message) {
  return Error::Formatted(std::move(message), ErrTransfer);
}
Error VerificationError(std::string message) {
  return Error::Formatted(std::move(message), ErrVerification);
}
// Keeps the cause attached, so Is and Classify answer as they did before the context was added.
Error Wrap(const Error& cause, std::string_view context) {
  return Error::Formatted(fmt::format("{}: {}", context, cause.Message()), cause);
}

}  // namespace internal
}  // namespace tuf
