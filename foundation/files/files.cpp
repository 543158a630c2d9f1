/*
 * Reads, writes and examines files through POSIX calls, turning errno values into errors that name
 * the operation and the path. OpenRegularFileNoFollow yields a descriptor with its fstat record,
 * from which ownership checks and the two opened-file readers can work without looking the path up
 * again. The path-based functions open, use and close a file within one call. ReadFull supplies
 * the read loop to ReadOpenedFile, BoundedReadFile and GetLastNCharactersOfFile, and ToFileTime
 * puts stat times on the system clock so that they can be compared.
 */
#include "foundation/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "foundation/paths.h"

namespace zarvo::helpers {
namespace {

constexpr uint32_t kRootGroupAlt = 80;  // "admin" group accepted as root's

// Closes a descriptor on scope exit, keeping close's error for callers that
// must report it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // Copying is deleted because two owners would each close the same descriptor number.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; returns the errno of a failed close, 0 on success.
  int Close() {
    int fd = fd_;
    // Cleared before the close so that the destructor does not close the number again, when it may
    // already belong to another open file.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

FileTime ToFileTime(const struct timespec& ts) {
  // The sum is in nanoseconds; the cast drops whatever is finer than the system clock's own tick.
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Reads into `buffer` until full, EOF or error. Returns bytes read, or -errno.
ssize_t ReadFull(int fd, char* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    // A read may return fewer bytes than asked, so each pass continues after those already stored:
    // with size 10, a first read of 6 is followed by a request for 4.
    ssize_t n = ::read(fd, buffer + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

}  // namespace

Status Touch(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. Read-only access
  // is enough, since futimens checks the caller's rights to the file and not the descriptor's
  // mode.
  FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  if (::futimens(fd.get(), nullptr) != 0) return Fail(PathError("chtimes", path, errno));
  return {};
}

Result<FileTime> lastModifiedTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Fail(PathError("stat", path, errno));
  return ToFileTime(info.st_mtim);
}

Result<bool> HasBeenModifiedInDuration(const std::string& path,
                                       std::chrono::system_clock::duration duration, FileTime now) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return Fail(PathError("stat", path, errno));
  }
  // The bound is inclusive: with a duration of 60 s, an age of exactly 60 s is within it. A future
  // time gives a negative age, which passes for any duration of zero or more.
  return now - ToFileTime(info.st_mtim) <= duration;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFile> OpenRegularFileNoFollow(const std::string& path) {
  OpenedFile file;
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.fd.get() < 0) return Fail(PathError("open", path, errno));
  // Examining the descriptor, not the path, ties the recorded owner, mode and size to the file
  // that was opened, even if the path is replaced meanwhile.
  if (::fstat(file.fd.get(), &file.info) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(file.info.st_mode)) {
    return Fail(Error::Plain(fmt::format("{} is not a regular file", path)));
  }
  return file;
}

// Ownership is tested first, so a file that fails both tests is reported only as not owned by
// root.
std::optional<std::string> RootTrustRefusal(const struct stat& info) {
  if (!ownedByRoot(info)) return "owned by root:root";
  if (!writableOnlyByOwner(info)) return "unwritable by non-owners";
  return std::nullopt;
}

Result<std::string> ReadOpenedFile(const OpenedFile& file, const std::string& path,
                                   int64_t max_bytes) {
  // The size recorded at opening governs both the limit and the read: later growth is ignored, and
  // shrinking shows up as the byte-count error below. A file of exactly `max_bytes` is accepted.
  if (file.info.st_size > max_bytes) {
    return Fail(Error::New(
        fmt::format("file too big. Size: {}, Maximum: {}", file.info.st_size, max_bytes)));
  }
  std::string data(static_cast<size_t>(file.info.st_size), '\0');
  // Reads from the descriptor's current offset and moves it, so the offset must still be at the
  // start; a second call on a non-empty file would meet end of file and fail.
  ssize_t got = ReadFull(file.fd.get(), data.data(), data.size());
  if (got < 0) return Fail(PathError("read", path, static_cast<int>(-got)));
  if (static_cast<size_t>(got) < data.size()) {
    return Fail(Error::New(fmt::format("Unexpected number of bytes read. Read: {}, Expected: {}",
                                       got, file.info.st_size)));
  }
  return data;
}

Result<std::string> TailOfOpenedFile(const OpenedFile& file, const std::string& path, int64_t n) {
  int64_t size = file.info.st_size;
  // For a size of 100, n = 30 starts at 70 and n = 500 starts at 0. A negative n counts as 0,
  // which starts at the end and gives an empty string.
  int64_t start = n > size ? 0 : size - std::max<int64_t>(n, 0);
  std::string data(static_cast<size_t>(size - start), '\0');
  // pread takes an explicit position and leaves the descriptor's offset alone, so a later
  // ReadOpenedFile still begins where it would have.
  ssize_t got = ::pread(file.fd.get(), data.data(), data.size(), start);
  if (got < 0) return Fail(PathError("read", path, errno));
  // Cuts off the zero filler when fewer bytes came back than were asked for.
  data.resize(static_cast<size_t>(got));
  return data;
}

Result<std::string> BoundedReadFile(const std::string& path, int64_t max_bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));

  // Failures are held here instead of returned at once, so that every path after the open reaches
  // the explicit close. An error from that close replaces an earlier one.
  std::optional<Error> failure;
  std::string data;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    failure = PathError("stat", path, errno);
  } else if (info.st_size > max_bytes) {
    failure =
        Error::New(fmt::format("file too big. Size: {}, Maximum: {}", info.st_size, max_bytes));
  } else {
    data.resize(static_cast<size_t>(info.st_size));
    ssize_t got = ReadFull(fd.get(), data.data(), data.size());
    if (got < 0) {
      failure = PathError("read", path, static_cast<int>(-got));
    } else if (static_cast<size_t>(got) < data.size()) {
      failure = Error::New(fmt::format("Unexpected number of bytes read. Read: {}, Expected: {}",
                                       got, info.st_size));
    }
  }
  if (int close_errno = fd.Close(); close_errno != 0) {
    failure = PathError("close", path, close_errno);
  }
  if (failure) return Fail(*failure);
  return data;
}

Status WriteFileWithGuaranteedPerms(const std::string& path, std::string_view data, mode_t mode) {
  // `mode` matters here only when the file is created, and the umask may clear bits of it: 0666
  // under umask 022 gives 0644. The chmod at the end settles the mode in both cases.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // A write may take only part of the data, so the view moves past what was written until
    // nothing is left. Empty data skips the loop and leaves an empty file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Closed explicitly because some file systems report a failed write only at close, and the
  // destructor would drop that error.
  if (int close_errno = fd.Close(); close_errno != 0) {
    return Fail(PathError("close", path, close_errno));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return Fail(Error::Wrap(PathError("chmod", path, errno), "setting permissions"));
  }
  return {};
}

Status WriteFileWithRestrictivePermissions(const std::string& path, std::string_view data) {
  return WriteFileWithGuaranteedPerms(path, data, 0600);
}

Result<std::string> GetLastNCharactersOfFile(const std::string& path, int64_t n) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(PathError("stat", path, errno));
  // The same arithmetic as in TailOfOpenedFile; here the offset itself is moved, because ReadFull
  // reads on from it.
  int64_t start = n > info.st_size ? 0 : info.st_size - std::max<int64_t>(n, 0);
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return Fail(PathError("seek", path, errno));
  std::string data(static_cast<size_t>(info.st_size - start), '\0');
  ssize_t got = ReadFull(fd.get(), data.data(), data.size());
  if (got < 0) return Fail(PathError("read", path, static_cast<int>(-got)));
  data.resize(static_cast<size_t>(got));
  return data;
}

namespace {

// The best candidate so far, shared by all levels of the walk; `path` and `time` mean nothing
// until `found` is true.
struct Newest {
  std::string path;
  FileTime time{};
  bool found = false;
};

// Collects the names and closes the directory before descending, so the recursion holds no
// directory handles open however deep the tree is. The first error at any level ends the whole
// walk.
Status WalkForNewest(const std::string& dir, Newest& best) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only a changed errno tells them apart. It
  // is saved after the loop because closedir may overwrite it.
  errno = 0;
  while (struct dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int read_errno = errno;
  ::closedir(handle);
  if (read_errno != 0) return Fail(PathError("readdirent", dir, read_errno));
  // readdir promises no order, so sorting is what makes the winner of a tie repeatable.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat info {};
    // lstat describes a link itself, so a link to a directory competes by its own time and cannot
    // lead the walk into a cycle.
    if (::lstat(path.c_str(), &info) != 0) return Fail(PathError("lstat", path, errno));
    if (S_ISDIR(info.st_mode)) {
      if (auto status = WalkForNewest(path, best); !status) return status;
      continue;
    }
    FileTime modified = ToFileTime(info.st_mtim);
    // The strict comparison keeps the earlier entry on a tie. `found` is needed because the
    // initial time is the clock's epoch, which a file dated then or before would not beat.
    if (!best.found || modified > best.time) {
      best = Newest{path, modified, true};
    }
  }
  return {};
}

}  // namespace

Result<std::string> GetMostRecentFileInDir(const std::string& dir) {
  struct stat info {};
  // A link given as `dir` is not walked either: it is no directory to lstat, so its own path is
  // the answer.
  if (::lstat(dir.c_str(), &info) != 0) return Fail(PathError("lstat", dir, errno));
  Newest best;
  if (S_ISDIR(info.st_mode)) {
    if (auto status = WalkForNewest(dir, best); !status) return Fail(status.error());
  } else {
    best = Newest{dir, ToFileTime(info.st_mtim), true};  // a file is its own newest entry
  }
  // Reached when the tree holds no entries other than directories.
  if (!best.found) return Fail(Error::New("most recent file not found"));
  return best.path;
}

Ownership getUIDAndGID(const struct stat& info) { return {info.st_uid, info.st_gid}; }

bool ownedByRoot(const struct stat& info) {
  auto [uid, gid] = getUIDAndGID(info);
  return uid == 0 && (gid == 0 || gid == kRootGroupAlt);
}

// 022 is octal for the group and other write bits: 0644 leaves 0 and passes, 0664 leaves 020 and
// fails.
bool writableOnlyByOwner(const struct stat& info) { return (info.st_mode & 022) == 0; }

std::string GetWardenPidFile() { return paths::kWardenPidFile; }

}  // namespace zarvo::helpers
