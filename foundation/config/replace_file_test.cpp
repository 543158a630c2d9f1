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

#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace zarvo::helpers {
namespace {

using zarvo::testing::ReadWholeFile;
using zarvo::testing::TempDir;
using namespace std::chrono_literals;

// The calls a replacement made through the file system, named by what they
// did: a file's writes count once, and a sync after the directory was
// opened is the directory's.
std::vector<std::string> Steps(zarvo::testing::FaultyFileSystem& files) {
  std::vector<std::string> steps;
  bool directory_open = false;
  for (const std::string& call : files.Calls()) {
    std::string step;
    if (call == "open .") {
      directory_open = true;
      step = "open directory";
    } else if (call.starts_with("open ")) {
      step = "create temporary";
    } else if (call.starts_with("write ")) {
      step = "write";
    } else if (call.starts_with("fsync ")) {
      step = directory_open ? "fsync directory" : "fsync file";
    } else if (call.starts_with("rename ")) {
      step = "rename";
    } else {
      step = call;
    }
    if (step == "write" && !steps.empty() && steps.back() == "write") continue;
    steps.push_back(step);
  }
  return steps;
}

TEST(ReplaceFileTest, WritesSyncsRenamesThenSyncsTheDirectory) {
  TempDir dir;
  std::string path = dir.Write("zarvo.conf", "old");
  zarvo::testing::FaultyFileSystem files;
  ASSERT_TRUE(ReplaceFile(files, path, "new"));
  EXPECT_EQ(Steps(files),
            (std::vector<std::string>{"create temporary", "write", "fsync file", "rename",
                                      "open directory", "fsync directory"}));
  EXPECT_EQ(ReadWholeFile(path), "new");
}

TEST(ReplaceFileTest, FailedSyncRenamesNothingAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Write("zarvo.conf", "old");
  zarvo::testing::FaultyFileSystem files;
  files.faults.fsync_errno = EIO;
  auto replaced = ReplaceFile(files, path, "new");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().Message().starts_with("sync ")) << replaced.error().Message();
  EXPECT_EQ(Steps(files), (std::vector<std::string>{"create temporary", "write", "fsync file"}));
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

  ASSERT_TRUE(ReplaceFile(SystemFileSystem(), path, "new"));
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
  ASSERT_TRUE(ReplaceFileAt(SystemFileSystem(), *target, "new"));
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
