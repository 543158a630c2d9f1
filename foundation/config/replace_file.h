// Replacing a whole file so that readers see either the old or the new
// content, never a mix, and a failure leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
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

// The new text goes to a temporary file in the same directory, which is
// written, given mode 0600 and the old file's owner and group, synced, and
// renamed over the path; then the directory is synced. A symbolic link at
// the path is followed and the file it names replaced. After a replacement,
// temporary files of the same path older than kStaleTemporaryAge are
// removed, so that those of dead writers (each a copy of the file) do not
// pile up.
Status ReplaceFile(const std::string& path, std::string_view data);
Status ReplaceFileWith(const FileOperations& ops, const std::string& path, std::string_view data);

}  // namespace zarvo::helpers
