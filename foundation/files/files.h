// File helpers shared by the agent's programs: bounded and tail reads,
// permission-forcing writes, file-time tests and root-ownership tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::helpers {

using FileTime = std::chrono::system_clock::time_point;

// Creates the file (mode 0600 before the umask) when missing and sets its
// access and modification times to now.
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

// The supervisor's pid file.
std::string GetWardenPidFile();

}  // namespace zarvo::helpers
