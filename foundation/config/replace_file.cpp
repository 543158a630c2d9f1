#include "foundation/config/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace zarvo::helpers {
namespace {

std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTemporaryLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTemporarySuffixSize = 6;  // the XXXXXX of mkostemp

// ".<name>." and the six letters and digits that mkostemp puts in.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  std::string prefix = fmt::format(".{}.", name);
  if (entry.size() != prefix.size() + kTemporarySuffixSize || !entry.starts_with(prefix)) {
    return false;
  }
  return entry.substr(prefix.size()).find_first_not_of(kTemporaryLetters) == std::string_view::npos;
}

// Best effort: a failure leaves the files for a later replacement. Only
// regular files of our own user that no live writer can still be using.
void RemoveStaleTemporaries(const std::string& directory, std::string_view name) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const time_t oldest =
      std::time(nullptr) -
      std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAge).count();
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryOf(entry->d_name, name)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_mtime >= oldest) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

FileOperations RealFileOperations() {
  FileOperations ops;
  ops.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  ops.fsync = [](int fd) { return ::fsync(fd); };
  ops.rename = [](const char* from, const char* to) { return ::rename(from, to); };
  return ops;
}

Status ReplaceFile(const std::string& path, std::string_view data, std::optional<FileOwner> owner) {
  return ReplaceFileWith(RealFileOperations(), path, data, owner);
}

Status ReplaceFileWith(const FileOperations& ops, const std::string& path, std::string_view data,
                       std::optional<FileOwner> owner) {
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }

  std::string directory = Parent(target);
  std::string temporary =
      fmt::format("{}/.{}.XXXXXX", directory, target.substr(target.rfind('/') + 1));
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", temporary, errno));
  auto abandon = [&](Error error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return Fail(std::move(error));
  };

  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ops.write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(PathError("write", temporary, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return abandon(PathError("chown", temporary, errno));
  }
  // Set after chown, which may clear mode bits, and regardless of the umask.
  if (::fchmod(fd, 0600) != 0) return abandon(PathError("chmod", temporary, errno));
  if (ops.fsync(fd) != 0) return abandon(PathError("sync", temporary, errno));
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return abandon(PathError("close", temporary, errno));
  if (ops.rename(temporary.c_str(), target.c_str()) != 0) {
    return abandon(PathError("rename", temporary + " " + target, errno));
  }
  // Make the rename itself durable. The new file is in place by now, so a
  // failure here is not reported as a failed write.
  if (int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ops.fsync(dir);
    ::close(dir);
  }
  RemoveStaleTemporaries(directory, target.substr(target.rfind('/') + 1));
  return {};
}

}  // namespace zarvo::helpers
