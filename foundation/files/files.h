// File helpers shared by the agent's programs: bounded and tail reads,
// permission-forcing writes, file-time tests and root-ownership tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/errors/error.h"

namespace zarvo::helpers {

using FileTime = std::chrono::system_clock::time_point;

// Creates the file (mode 0600 before the umask) when missing and sets its
// access and modification times to now. A link at the path is refused, not
// followed, and the times are set on the file that was opened.
Status Touch(const std::string& path);

// Modification time of the path, following links.
Result<FileTime> lastModifiedTime(const std::string& path);

// Whether the path was modified at most `duration` before `now` (a time in
// the future counts as within). A missing path is false without error.
Result<bool> HasBeenModifiedInDuration(const std::string& path,
                                       std::chrono::system_clock::duration duration,
                                       FileTime now = std::chrono::system_clock::now());

// True when the path can be examined (following links).
bool FileExists(const std::string& path);

// The whole file, refused when it is larger than `max_bytes`.
Result<std::string> BoundedReadFile(const std::string& path, int64_t max_bytes);

// Writes in place (create or truncate), then forces the mode to exactly `mode`.
// Owner and group are left as they are.
Status WriteFileWithGuaranteedPerms(const std::string& path, std::string_view data, mode_t mode);
Status WriteFileWithRestrictivePermissions(const std::string& path, std::string_view data);

// The last `n` bytes of the file (all of it when it is shorter).
Result<std::string> GetLastNCharactersOfFile(const std::string& path, int64_t n);

// The newest entry below `dir` (whole tree, lexical order, links not
// followed, directories skipped); the first walked wins a tie.
Result<std::string> GetMostRecentFileInDir(const std::string& dir);

// Owner and group of examined file information.
struct Ownership {
  uint32_t uid;
  uint32_t gid;
};
Ownership getUIDAndGID(const struct stat& info);
// Owner user 0 and group 0 or 80.
bool ownedByRoot(const struct stat& info);
// Neither group- nor other-writable (mask 022).
bool writableOnlyByOwner(const struct stat& info);

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An opened regular file and what fstat said about it.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens `path` for reading without following a link at its last component
// and without blocking (a FIFO neither blocks nor is read); anything but a
// regular file is refused with "<path> is not a regular file". Open errors
// read "open <path>: <reason>" (a link gives "too many levels of symbolic links").
Result<OpenedFile> OpenRegularFileNoFollow(const std::string& path);

// Why an opened file must not be trusted as root's: "owned by root:root"
// (owner not 0, or group neither 0 nor 80), "unwritable by non-owners"
// (group or other write), or nothing when it passes.
std::optional<std::string> RootTrustRefusal(const struct stat& info);

// The whole opened file, refused when larger than `max_bytes` (the same
// texts as BoundedReadFile).
Result<std::string> ReadOpenedFile(const OpenedFile& file, const std::string& path,
                                   int64_t max_bytes);
// The last `n` bytes of the opened file.
Result<std::string> TailOfOpenedFile(const OpenedFile& file, const std::string& path, int64_t n);

// The supervisor's pid file, paths::kWardenPidFile.
std::string GetWardenPidFile();

}  // namespace zarvo::helpers
