#include "foundation/config/replace_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zarvo::helpers {
namespace {

using zarvo::testing::ReadWholeFile;
using zarvo::testing::TempDir;

// The real operations, each noted as it happens; a directory's sync is
// told apart from the file's.
struct Recorder {
  std::vector<std::string> calls;
  std::string fail;  // the call to fail, if any

  FileOperations Operations() {
    FileOperations real = RealFileOperations();
    FileOperations ops;
    ops.write = [this, real](int fd, const void* data, size_t size) -> ssize_t {
      if (calls.empty() || calls.back() != "write") calls.push_back("write");
      return real.write(fd, data, size);
    };
    ops.fsync = [this, real](int fd) {
      struct stat info {};
      ::fstat(fd, &info);
      std::string name = S_ISDIR(info.st_mode) ? "fsync directory" : "fsync file";
      calls.push_back(name);
      if (fail == name) {
        errno = EIO;
        return -1;
      }
      return real.fsync(fd);
    };
    ops.rename = [this, real](const char* from, const char* to) {
      calls.push_back("rename");
      return real.rename(from, to);
    };
    return ops;
  }
};

TEST(ReplaceFileTest, WritesSyncsRenamesThenSyncsTheDirectory) {
  TempDir dir;
  std::string path = dir.Write("zarvo.conf", "old");
  Recorder recorder;
  ASSERT_TRUE(ReplaceFileWith(recorder.Operations(), path, "new"));
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"write", "fsync file", "rename", "fsync directory"}));
  EXPECT_EQ(ReadWholeFile(path), "new");
}

TEST(ReplaceFileTest, FailedSyncRenamesNothingAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Write("zarvo.conf", "old");
  Recorder recorder;
  recorder.fail = "fsync file";
  auto replaced = ReplaceFileWith(recorder.Operations(), path, "new");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().Message().starts_with("sync ")) << replaced.error().Message();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"write", "fsync file"}));
  EXPECT_EQ(ReadWholeFile(path), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace zarvo::helpers
