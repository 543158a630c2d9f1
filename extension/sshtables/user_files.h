// Reading a user's files as that user. The reading thread takes the user's
// file-system identity (fsuid, fsgid and the group list, which Linux keeps
// per thread) for the time of the read, so that the user's own permissions
// apply and root's do not; root's are restored after.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"

namespace zarvo::sshtables {

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the group list the reads run with
};

// A user id as osquery writes it: decimal digits of a 32-bit value.
std::optional<uid_t> ParseUid(std::string_view text);

// The user's primary group from the user database, which is also the whole
// group list: "no user with uid N" when unknown.
Result<UserIdentity> LookupUserIdentity(uid_t uid);

// Holds `user`'s file-system identity on the calling thread until destroyed.
// Nothing changes when the thread already has that user's effective uid.
class FsIdentityScope {
 public:
  static Result<std::unique_ptr<FsIdentityScope>> Enter(const UserIdentity& user);
  ~FsIdentityScope();
  FsIdentityScope(const FsIdentityScope&) = delete;
  FsIdentityScope& operator=(const FsIdentityScope&) = delete;

 private:
  FsIdentityScope() = default;
  void Restore();

  bool changed_ = false;
  uid_t saved_fsuid_ = 0;
  gid_t saved_fsgid_ = 0;
  std::vector<gid_t> saved_groups_;
};

// The whole file, when it may be taken as `owner`'s: opened without
// following a link at its last component and without blocking (a FIFO is
// refused, never waited on), a regular file owned by `owner` or root, and
// at most `max_bytes` long.
Result<std::string> ReadUserFile(const std::string& path, uid_t owner, int64_t max_bytes);

}  // namespace zarvo::sshtables
