/*
 * Compares the process's real user id, as text, with "0" and turns any other result into a refusal
 * message. The lookup's value feeds the message builder, and a message, not its absence, is what
 * ends the process.
 */
#include "cli/root.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "foundation/terminate/terminate.h"

namespace zarvo::cli {

std::optional<std::string> RealCurrentUserId() {
  uid_t uid = ::getuid();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // When no entry matches, getpwuid_r can return 0 and leave the result null, so both are tested.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::to_string(found->pw_uid);
}

std::optional<std::string> RootRefusal(std::string_view command,
                                       const std::optional<std::string>& user_id) {
  if (!user_id) {
    return fmt::format(
        "Cannot detect the current user; zarvo-cli must be run as root. Try 'sudo zarvo-cli {}'",
        command);
  }
  if (*user_id == "0") return std::nullopt;
  return fmt::format("zarvo-cli must be run as root. Try 'sudo zarvo-cli {}'", command);
}

void EnsureRoot(std::string_view command, CurrentUserLookup lookup) {
  if (auto refusal = RootRefusal(command, lookup())) Fatal(*refusal);
}

}  // namespace zarvo::cli
