#include "extension/sshtables/user_files.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "foundation/files/files.h"

namespace zarvo::sshtables {

namespace {

// The C library's setgroups() changes every thread of the process; the
// system call changes only the calling one.
int SetThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

std::optional<std::vector<gid_t>> ThreadGroups() {
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return std::nullopt;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const long got = ::syscall(SYS_getgroups, groups.size(), groups.data());
  if (got < 0) return std::nullopt;
  groups.resize(static_cast<size_t>(got));
  return groups;
}

// setfsuid and setfsgid report the previous value, not success: asking
// again with an invalid id tells what is in force.
bool SetFsUid(uid_t uid) {
  ::setfsuid(uid);
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
}

bool SetFsGid(gid_t gid) {
  ::setfsgid(gid);
  return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}

}  // namespace

std::optional<uid_t> ParseUid(std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): bounded by `end`
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || next != end) return std::nullopt;
  if (value == std::numeric_limits<uint32_t>::max()) return std::nullopt;  // (uid_t)-1
  return static_cast<uid_t>(value);
}

Result<UserIdentity> LookupUserIdentity(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return Fail(PathError("look up", fmt::format("uid {}", uid), rc));
  if (found == nullptr) return Fail(Error::New(fmt::format("no user with uid {}", uid)));

  // The primary group alone: the files read must be the user's or root's,
  // so the user's other groups would grant nothing more, and looking them
  // up loads every group source of the user database into the process.
  UserIdentity user;
  user.uid = uid;
  user.gid = entry.pw_gid;
  user.groups = {entry.pw_gid};
  return user;
}

Result<std::unique_ptr<FsIdentityScope>> FsIdentityScope::Enter(const UserIdentity& user) {
  std::unique_ptr<FsIdentityScope> scope(new FsIdentityScope());
  if (user.uid == ::geteuid()) return scope;
  auto failed = [&](int errno_value) {
    return Fail(Error::New(fmt::format("taking the file-system identity of uid {} failed: {}",
                                       user.uid, ErrnoText(errno_value))));
  };
  auto groups = ThreadGroups();
  if (!groups) return failed(errno);
  scope->saved_groups_ = std::move(*groups);
  scope->saved_fsuid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  scope->saved_fsgid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  // Groups first and the user last: dropping the user id to a non-root one
  // also drops the capabilities that the group changes need.
  if (SetThreadGroups(user.groups) != 0) return failed(errno);
  scope->changed_ = true;
  if (!SetFsGid(user.gid) || !SetFsUid(user.uid)) {
    scope->Restore();
    scope->changed_ = false;
    return failed(EPERM);
  }
  return scope;
}

void FsIdentityScope::Restore() {
  SetFsUid(saved_fsuid_);
  SetFsGid(saved_fsgid_);
  SetThreadGroups(saved_groups_);
}

FsIdentityScope::~FsIdentityScope() {
  if (changed_) Restore();
}

Result<std::string> ReadUserFile(const std::string& path, uid_t owner, int64_t max_bytes) {
  auto file = helpers::OpenRegularFileNoFollow(path);
  if (!file) return Fail(file.error());
  const uid_t file_owner = file->info.st_uid;
  if (file_owner != owner && file_owner != 0) {
    return Fail(Error::New(
        fmt::format("{} is owned by uid {}, neither the user's nor root", path, file_owner)));
  }
  return helpers::ReadOpenedFile(*file, path, max_bytes);
}

}  // namespace zarvo::sshtables
