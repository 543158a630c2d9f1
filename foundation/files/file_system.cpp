/*
 * Forwards the FileSystem interface to the operating system. Four methods are bare calls that
 * leave errno for the caller, while RemoveAll and Exists turn the outcome into a Status or a bool.
 * One stateless instance serves the whole process.
 */
#include "foundation/files/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "foundation/files/files.h"

namespace zarvo {
namespace {

class SystemCalls final : public FileSystem {
 public:
  int OpenAt(int dir, const char* name, int flags, mode_t mode) override {
    return ::openat(dir, name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int RenameAt(int dir, const char* from, const char* to) override {
    return ::renameat(dir, from, dir, to);
  }
  Status RemoveAll(const std::string& path) override {
    std::error_code error;
    // The error_code overload reports file-system failures through `error` instead of throwing,
    // and a missing path leaves it clear.
    std::filesystem::remove_all(path, error);
    if (error) return Fail(PathError("remove", path, error.value()));
    return {};
  }
  bool Exists(const std::string& path) override { return helpers::FileExists(path); }
};

}  // namespace

FileSystem& SystemFileSystem() {
  // Allocated once and not deleted, so the reference still works in static destructors that run at
  // exit.
  static SystemCalls* calls = new SystemCalls;
  return *calls;
}

}  // namespace zarvo
