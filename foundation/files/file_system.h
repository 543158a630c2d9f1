// The file-system calls whose failures the agent must survive (a full disk,
// a read-only mount), behind one interface so that tests can fail them
// without root: SystemFileSystem() makes the calls, tests/support's fake
// fails the ones a test names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "foundation/errors/error.h"

namespace zarvo {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Each as the system call of the same name: its result, errno set on failure.
  virtual int OpenAt(int dir, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int Fsync(int fd) = 0;
  // Both names are in the directory open at `dir`.
  virtual int RenameAt(int dir, const char* from, const char* to) = 0;

  // Removes the path with everything below it; a missing path is no failure
  // ("remove <path>: <cause>").
  virtual Status RemoveAll(const std::string& path) = 0;
  // Whether anything is at the path (links followed).
  virtual bool Exists(const std::string& path) = 0;
};

// The real calls; never destroyed.
FileSystem& SystemFileSystem();

}  // namespace zarvo
