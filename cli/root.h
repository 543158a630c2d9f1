// The root check of zarvo-cli.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::cli {

// The numeric id of the process's real user as text, or nothing when the
// user cannot be determined. Tests pass substitutes.
using CurrentUserLookup = std::optional<std::string> (*)();
std::optional<std::string> RealCurrentUserId();

// Returns only when the caller is user 0; otherwise ends fatally with
// "zarvo-cli must be run as root. Try 'sudo zarvo-cli <command>'" (or the
// "Cannot detect the current user; ..." variant).
void EnsureRoot(std::string_view command, CurrentUserLookup lookup = RealCurrentUserId);

// The refusal message for a user id (nothing when the user is root).
std::optional<std::string> RootRefusal(std::string_view command,
                                       const std::optional<std::string>& user_id);

}  // namespace zarvo::cli
