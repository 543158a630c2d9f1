#include "foundation/config/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zarvo::helpers {
namespace {

using zarvo::testing::ReadWholeFile;
using zarvo::testing::TempDir;
using namespace std::chrono_literals;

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
    ops.rename = [this, real](int dir, const char* from, const char* to) {
      calls.push_back("rename");
      return real.rename(dir, from, to);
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

// Left by writers that died before their rename: removed once they are
// surely not in use, and only files that such a writer could have made.
TEST(ReplaceFileTest, RemovesStaleTemporaryFilesOfThePathOnly) {
  TempDir dir;
  std::string path = dir.Write("conf", "old");
  auto age = [&](const std::string& name, std::chrono::seconds by) {
    std::string file = dir.Join(name);
    if (!std::filesystem::exists(file)) dir.Write(name, "copy", 0600);
    timespec when[2] = {{std::time(nullptr) - by.count(), 0}, {std::time(nullptr) - by.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << file;
  };
  const auto stale = std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAge) + 60s;
  age(".conf.AbC123", stale);
  age(".conf.zz9Q0a", stale);
  age(".conf.Recent", std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAge) - 60s);
  std::filesystem::create_directory(dir.Join(".conf.Dir123"));
  age(".conf.Dir123", stale);
  ASSERT_EQ(::symlink("conf", dir.Join(".conf.Link12").c_str()), 0);
  age(".conf.Link12", stale);
  for (const char* other : {".conf.AbC12", ".conf.AbC1234", ".conf.Ab-123", ".other.AbC123",
                            "conf.AbC123", ".conf.AbC123.bak"}) {
    age(other, stale);
  }

  ASSERT_TRUE(ReplaceFile(path, "new"));
  EXPECT_EQ(ReadWholeFile(path), "new");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".conf.Ab-123", ".conf.AbC12", ".conf.AbC123.bak",
                                      ".conf.AbC1234", ".conf.Dir123", ".conf.Link12",
                                      ".conf.Recent", ".other.AbC123", "conf", "conf.AbC123"}));
}

// The target is where the descriptor's file lies, or nothing once that
// name holds another file or none.
TEST(ReplaceFileTest, TargetIsWhereTheOpenedFileLies) {
  TempDir dir;
  std::string path = dir.Write("real/conf", "old");
  std::filesystem::create_symlink(path, dir.Join("link"));
  UniqueFd file(::open(dir.Join("link").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  auto target = ReplacementTargetOf(file.get());
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->directory_path, std::filesystem::canonical(dir.Join("real")).string());
  EXPECT_EQ(target->name, "conf");
  ASSERT_TRUE(ReplaceFileAt(*target, "new"));
  EXPECT_EQ(ReadWholeFile(path), "new");

  for (bool removed : {false, true}) {
    std::string moved = dir.Write("other", "x");
    UniqueFd opened(::open(moved.c_str(), O_RDONLY | O_CLOEXEC));
    if (removed) {
      std::filesystem::remove(moved);
    } else {
      std::filesystem::rename(dir.Write("new", "swapped in"), moved);
    }
    auto gone = ReplacementTargetOf(opened.get());
    ASSERT_FALSE(gone) << removed;
    EXPECT_TRUE(gone.error().Message().ends_with(" is no longer the file that was opened"))
        << gone.error().Message();
  }
}

}  // namespace
}  // namespace zarvo::helpers
