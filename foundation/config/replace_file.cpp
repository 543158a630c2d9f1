#include "foundation/config/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Join(const std::string& directory, std::string_view name) {
  return directory.ends_with('/') ? fmt::format("{}{}", directory, name)
                                  : fmt::format("{}/{}", directory, name);
}

constexpr std::string_view kTemporaryLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTemporarySuffixSize = 6;

// ".<name>." and six letters and digits.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  std::string prefix = fmt::format(".{}.", name);
  if (entry.size() != prefix.size() + kTemporarySuffixSize || !entry.starts_with(prefix)) {
    return false;
  }
  return entry.substr(prefix.size()).find_first_not_of(kTemporaryLetters) == std::string_view::npos;
}

// A name for a new temporary file of `name`.
std::string TemporaryName(std::string_view name) {
  unsigned char random[kTemporarySuffixSize] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Only the chance of a clash grows: the file is created exclusively.
    const auto seed = static_cast<unsigned long>(std::time(nullptr)) ^ ::getpid();
    for (size_t i = 0; i < sizeof random; ++i) random[i] ^= static_cast<unsigned char>(seed >> i);
  }
  std::string suffix;
  for (unsigned char byte : random) suffix += kTemporaryLetters[byte % kTemporaryLetters.size()];
  return fmt::format(".{}.{}", name, suffix);
}

// Best effort: a failure leaves the files for a later replacement. Only
// regular files of our own user that no live writer can still be using.
void RemoveStaleTemporaries(int directory, std::string_view name) {
  int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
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

// The directory at `directory` and `name` in it. Failing to open it reads
// as failing to create the temporary file there.
Result<ReplacementTarget> TargetIn(const std::string& directory, std::string name) {
  UniqueFd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(PathError("open", Join(directory, fmt::format(".{}.XXXXXX", name)), errno));
  }
  return ReplacementTarget{std::move(fd), directory, std::move(name)};
}

// A path nobody vetted, resolved once: the file it names (through links), or
// when it names none the path itself.
Result<ReplacementTarget> TargetOfPath(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (file.get() >= 0) return ReplacementTargetOf(file.get());
  return TargetIn(Parent(path), BaseName(path));
}

}  // namespace

Result<ReplacementTarget> ReplacementTargetOf(int fd) {
  struct stat file {};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  if (::fstat(fd, &file) != 0) return Fail(PathError("stat", link, errno));
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length < 0) return Fail(PathError("readlink", link, errno));
  if (static_cast<size_t>(length) == sizeof buffer) {
    return Fail(PathError("readlink", link, ENAMETOOLONG));
  }
  const std::string path(buffer, static_cast<size_t>(length));
  // Anything but an absolute path ("pipe:[...]", "/x (deleted)" fails below)
  // names no place in a directory.
  if (!path.starts_with('/')) {
    return Fail(Error::Plain(fmt::format("{} is not a file in a directory", path)));
  }
  auto target = TargetIn(Parent(path), BaseName(path));
  if (!target) return target;
  struct stat named {};
  if (::fstatat(target->directory.get(), target->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
    return Fail(Error::Plain(fmt::format("{} is no longer the file that was opened", path)));
  }
  return target;
}

Status ReplaceFile(FileSystem& files, const std::string& path, std::string_view data,
                   std::optional<FileOwner> owner) {
  auto target = TargetOfPath(path);
  if (!target) return Fail(target.error());
  return ReplaceFileAt(files, *target, data, owner);
}

Status ReplaceFileAt(FileSystem& files, const ReplacementTarget& target, std::string_view data,
                     std::optional<FileOwner> owner) {
  // Everything happens in the directory held open: nothing on the way to it
  // is looked up again.
  const int directory = target.directory.get();
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = TemporaryName(target.name);
    fd = files.OpenAt(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  const std::string temporary = Join(target.directory_path, name);
  if (fd < 0) return Fail(PathError("open", temporary, errno));
  auto abandon = [&](Error error) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(directory, name.c_str(), 0);
    return Fail(std::move(error));
  };

  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = files.Write(fd, rest.data(), rest.size());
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
  if (files.Fsync(fd) != 0) return abandon(PathError("sync", temporary, errno));
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return abandon(PathError("close", temporary, errno));
  if (files.RenameAt(directory, name.c_str(), target.name.c_str()) != 0) {
    return abandon(
        PathError("rename", temporary + " " + Join(target.directory_path, target.name), errno));
  }
  // Make the rename itself durable. The new file is in place by now, so a
  // failure here is not reported as a failed write.
  if (int dir = files.OpenAt(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); dir >= 0) {
    files.Fsync(dir);
    ::close(dir);
  }
  RemoveStaleTemporaries(directory, target.name);
  return {};
}

}  // namespace zarvo::helpers
