// Replacing a whole file so that readers see either the old or the new
// content, never a mix, and a failure leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/files/file_system.h"
#include "foundation/files/files.h"

namespace zarvo::helpers {

// A temporary file of a replacement lives for the moment it takes to write
// and sync it; one this old was left by a writer that died (killed, power
// lost) before its rename.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// The owner and group a replacement gets.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Where a replacement goes: the directory that holds the file, held open,
// and the file's name in it. It is found once, through a descriptor of the
// file, and from then on used only through the directory's descriptor, so
// that a link or directory swapped in on the path later cannot send the new
// content anywhere else.
struct ReplacementTarget {
  UniqueFd directory;          // opened O_PATH
  std::string directory_path;  // where it was when found, for messages
  std::string name;
};

// The target of the file open at `fd`, as the descriptor names it (links
// resolved): fails when that name no longer holds the file, as when it was
// removed or renamed in the meantime.
Result<ReplacementTarget> ReplacementTargetOf(int fd);

// The new text goes to a temporary file in the target's directory, which is
// created, written, given mode 0600 and `owner` (when given), synced, and
// renamed over the target's name; then the directory is synced. After a replacement,
// temporary files of the same name older than kStaleTemporaryAge are
// removed, so that those of dead writers (each a copy of the file) do not
// pile up.
//
// The target and the owner come from the caller, taken from the descriptor
// of the old file that it opened and vetted: a second look at the path could
// find another file swapped in since (through a link into a directory
// someone else controls), send the new content there or hand it to that
// file's owner. Without an owner the file keeps the writer's own user and
// group.
//
// The creation, writes, syncs and the rename go through `files` (the env's,
// or a test's that fails them), so that a full disk or a read-only mount is
// met as the kernel would report it.
Status ReplaceFileAt(FileSystem& files, const ReplacementTarget& target, std::string_view data,
                     std::optional<FileOwner> owner = std::nullopt);

// The same for a path nobody has vetted: it is resolved once, here. A
// symbolic link at the path is followed and the file it names replaced; a
// path that names nothing (or only a dangling link) is created (or replaces
// the link).
Status ReplaceFile(FileSystem& files, const std::string& path, std::string_view data,
                   std::optional<FileOwner> owner = std::nullopt);

}  // namespace zarvo::helpers
