// The LevelDB store: contents, the exclusive lock, repair of a corrupt store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "tuf/tuf.h"

namespace {

namespace fs = std::filesystem;
using zarvo::testing::TempDir;

// Everything is written through one store and read back through a second one on the same
// directory, so the final comparison sees only what reached the disk.
TEST(LevelDBStoreTest, KeepsReplacesAndRemovesDocuments) {
  TempDir dir;
  std::string path = dir.Join("var/tuf.db");
  {
    auto store = tuf::OpenLevelDBStore(path);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->SetMeta("root.json", "r1"));
    ASSERT_TRUE((*store)->SetMeta("root.json", "r2"));
    // A key may contain a slash. At 100000 bytes the value exceeds three 32 KiB blocks of
    // LevelDB's log format (98304 bytes), so its record has to span blocks.
    ASSERT_TRUE((*store)->SetMeta("a/b.json", std::string(100000, 'x')));
    ASSERT_TRUE((*store)->SetMeta("timestamp.json", "t"));
    ASSERT_TRUE((*store)->SetMeta("timestamp.json", ""));
    ASSERT_TRUE((*store)->Close());
    EXPECT_FALSE((*store)->GetMeta());
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  auto reopened = tuf::OpenLevelDBStore(path);
  ASSERT_TRUE(reopened);
  auto meta = (*reopened)->GetMeta();
  ASSERT_TRUE(meta);
  // Comparing the whole map also proves that timestamp.json, last set to an empty value, is gone
  // rather than stored empty.
  EXPECT_EQ(*meta, (std::map<std::string, std::string>{{"a/b.json", std::string(100000, 'x')},
                                                       {"root.json", "r2"}}));
}

// The `opened` pipe carries the child's result to the parent, and `release` carries the go-ahead
// back.
TEST(LevelDBStoreTest, SecondProcessFailsAtOnceWithTheLockError) {
  TempDir dir;
  int opened[2];
  int release[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Another process holds the store open until told to let go.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto store = tuf::OpenLevelDBStore(dir.Join("tuf.db"));
    char byte = store ? 'y' : 'n';
    // The read blocks with the store still open. _exit skips destructors, so the child's copy of
    // `dir` is not torn down under the parent.
    if (::write(opened[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char byte = 0;
  // Waiting for this byte ensures the child has finished its opening before the parent tries.
  ASSERT_EQ(::read(opened[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto second = tuf::OpenLevelDBStore(dir.Join("tuf.db"));
  EXPECT_EQ(::write(release[1], "x", 1), 1);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {opened[0], opened[1], release[0], release[1]}) ::close(fd);
  // Checked only after the child is released and reaped, because a failing ASSERT returns from the
  // test at once.
  ASSERT_FALSE(second);
  EXPECT_EQ(tuf::Classify(second.error()), tuf::FailureKind::kStore);
  EXPECT_EQ(second.error().Message(),
            "IO error: lock " + dir.Join("tuf.db") + "/LOCK: Resource temporarily unavailable");
}

TEST(LevelDBStoreTest, RepairsACorruptStoreOnOpening) {
  TempDir dir;
  std::string path = dir.Join("tuf.db");
  {
    auto store = tuf::OpenLevelDBStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SetMeta("root.json", "trusted"));
    ASSERT_TRUE((*store)->Close());
  }
  for (const auto& entry : fs::directory_iterator(path)) {
    // Only the manifest is overwritten; the files holding the documents stay intact for the repair
    // to read.
    if (entry.path().filename().string().starts_with("MANIFEST-")) {
      std::ofstream(entry.path(), std::ios::trunc) << "garbage that is no manifest";
    }
  }
  auto repaired = tuf::OpenLevelDBStore(path);
  ASSERT_TRUE(repaired) << repaired.error().Message();
  auto meta = (*repaired)->GetMeta();
  ASSERT_TRUE(meta);
  // For a missing key operator[] gives an empty string, so a lost document fails here too.
  EXPECT_EQ((*meta)["root.json"], "trusted");
}

}  // namespace
