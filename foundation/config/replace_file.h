// Replacing a whole file so that readers see either the old or the new
// content, never a mix, and a failure leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::helpers {

// The system calls whose order makes the replacement durable, passed in so
// that tests can watch (or fail) them. Each returns what the call returns.
struct FileOperations {
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
};
FileOperations RealFileOperations();

// A temporary file of a replacement lives for the moment it takes to write
// and sync it; one this old was left by a writer that died (killed, power
// lost) before its rename.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// The owner and group a replacement gets.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The new text goes to a temporary file in the same directory, which is
// written, given mode 0600 and `owner` (when given), synced, and renamed over
// the path; then the directory is synced. A symbolic link at the path is
// followed and the file it names replaced. After a replacement, temporary
// files of the same path older than kStaleTemporaryAge are removed, so that
// those of dead writers (each a copy of the file) do not pile up.
//
// The owner comes from the caller, taken from the descriptor of the old file
// that it opened and vetted: a second look at the path could find another
// file swapped in since (through a link into a directory someone else
// controls) and hand the new content to that file's owner. Without one the
// file keeps the writer's own user and group.
Status ReplaceFile(const std::string& path, std::string_view data,
                   std::optional<FileOwner> owner = std::nullopt);
Status ReplaceFileWith(const FileOperations& ops, const std::string& path, std::string_view data,
                       std::optional<FileOwner> owner = std::nullopt);

}  // namespace zarvo::helpers
