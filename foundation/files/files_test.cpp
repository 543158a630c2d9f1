/*
 * Exercises the file helpers on real files in temporary directories, plus one file of /proc.
 * Time-dependent tests do not wait: they set modification times directly and compare them with a
 * chosen moment or the current time. Several refusals are compared by their whole text, so a
 * changed wording in the helpers fails here.
 */
#include "foundation/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::ReadWholeFile;
using zarvo::testing::TempDir;

// Sets access and modification time, dropping the fraction of a second; tests that compare exact
// limits must round the same way.
void SetMtime(const std::string& path, std::chrono::system_clock::time_point when) {
  auto since_epoch = when.time_since_epoch();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BoundedReadFileTest, SizeBoundIsInclusive) {
  TempDir dir;
  std::string file = dir.Write("ten", "0123456789");
  EXPECT_EQ(*BoundedReadFile(file, 10), "0123456789");
  auto refused = BoundedReadFile(file, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file too big. Size: 10, Maximum: 9");
  EXPECT_EQ(BoundedReadFile(dir.Join("missing"), 10).error().Message(),
            "open " + dir.Join("missing") + ": no such file or directory");
}

TEST(BoundedReadFileTest, ZeroSizedProcFilesReadEmpty) {
  // Files of the process information filesystem report a size of 0.
  EXPECT_EQ(*BoundedReadFile("/proc/self/comm", 100), "");
}

TEST(WriteFileTest, ForcesModeRegardlessOfUmaskAndEarlierBits) {
  TempDir dir;
  // Longer old content shows that the file is truncated, and 0666 shows that leftover bits are
  // removed.
  std::string file = dir.Write("conf", "old content that is longer", 0666);
  mode_t old_mask = ::umask(0077);
  // The umask alone would turn 0644 into 0600 for a new file.
  ASSERT_TRUE(WriteFileWithGuaranteedPerms(file, "new", 0644));
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadWholeFile(file), "new");

  ASSERT_TRUE(WriteFileWithRestrictivePermissions(dir.Join("secret"), "k"));
  ASSERT_EQ(::stat(dir.Join("secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(WriteFileTest, FailureIsReturned) {
  TempDir dir;
  auto status = WriteFileWithRestrictivePermissions(dir.Join("no/such/dir/file"), "x");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Message().find("no such file or directory"), std::string::npos);
}

TEST(TailTest, LastBytes) {
  TempDir dir;
  std::string file = dir.Write("log", std::string(30, 'a') + "END");
  // The file holds 30 + 3 = 33 bytes; asking for 100 returns them all.
  EXPECT_EQ(GetLastNCharactersOfFile(file, 100)->size(), 33u);
  EXPECT_EQ(*GetLastNCharactersOfFile(file, 3), "END");
  EXPECT_EQ(*GetLastNCharactersOfFile(file, 0), "");
  EXPECT_FALSE(GetLastNCharactersOfFile(dir.Join("missing"), 3));
}

TEST(MostRecentFileTest, WalksSubdirectoriesAndSkipsDirectories) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  std::string old_file = dir.Write("a.log", "a");
  std::string nested = dir.Write("sub/deeper/b.log", "b");
  SetMtime(old_file, now - 1h);
  SetMtime(nested, now - 1min);
  // This makes the directory the newest entry, a minute ahead of the expected file.
  SetMtime(dir.Join("sub"), now);  // directories never count
  EXPECT_EQ(*GetMostRecentFileInDir(dir.path()), nested);
}

TEST(MostRecentFileTest, TieKeepsFirstInLexicalOrder) {
  TempDir dir;
  auto when = std::chrono::system_clock::now() - 1h;
  // b is created first, so creation order cannot explain a result of a; both times are the same
  // value cut to the same second.
  SetMtime(dir.Write("b", "b"), when);
  SetMtime(dir.Write("a", "a"), when);
  EXPECT_EQ(*GetMostRecentFileInDir(dir.path()), dir.Join("a"));
}

TEST(MostRecentFileTest, EmptyAndMissingDirectories) {
  TempDir dir;
  // The subdirectory makes the walk descend, yet nothing in the tree is a candidate.
  std::filesystem::create_directories(dir.Join("empty/sub"));
  EXPECT_EQ(GetMostRecentFileInDir(dir.Join("empty")).error().Message(),
            "most recent file not found");
  EXPECT_FALSE(GetMostRecentFileInDir(dir.Join("missing")));
}

TEST(FileTimeTest, ModifiedWithinDuration) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  std::string file = dir.Write("stamp", "");
  EXPECT_FALSE(*HasBeenModifiedInDuration(dir.Join("missing"), 1h));

  SetMtime(file, now - 1h);
  // Cut to whole seconds like the stamp on the file. With the raw time, the difference could
  // exceed the hour by the lost fraction and the first check would fail.
  auto exact = std::chrono::time_point_cast<std::chrono::seconds>(now - 1h);
  EXPECT_TRUE(*HasBeenModifiedInDuration(file, 1h, exact + 1h));        // exactly an hour
  EXPECT_FALSE(*HasBeenModifiedInDuration(file, 1h, exact + 1h + 1s));  // just past
  SetMtime(file, now + 1h);
  EXPECT_TRUE(*HasBeenModifiedInDuration(file, 1h, now));  // the future counts as within
}

TEST(TouchTest, CreatesWithOwnerOnlyModeAndUpdatesTime) {
  TempDir dir;
  std::string file = dir.Join("lastTelemetryAttempt");
  ASSERT_TRUE(Touch(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only extra bits are ruled out, since the umask may also have removed some of 0600.
  EXPECT_EQ(info.st_mode & 0777 & ~0600u, 0u);
  // Two hours back puts the stamp outside the one-minute window, so passing the next check needs
  // the second Touch to have moved it.
  SetMtime(file, std::chrono::system_clock::now() - 2h);
  ASSERT_TRUE(Touch(file));
  EXPECT_TRUE(*HasBeenModifiedInDuration(file, 1min));
  EXPECT_FALSE(Touch(dir.Join("missing/dir/file")));
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(dir.Join("nope")));
}

TEST(TouchTest, LinkAtThePathIsRefusedNotFollowed) {
  TempDir dir;
  std::string target = dir.Write("elsewhere", "keep");
  // One second after the epoch is a time no fresh update would give, so finding it at the end
  // shows the target was left alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(),
                        std::array<timespec, 2>{timespec{1, 0}, timespec{1, 0}}.data(), 0),
            0);
  std::string link = dir.Join("lastTelemetryAttempt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto touched = Touch(link);
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().Message(), "open " + link + ": too many levels of symbolic links");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1);
}

TEST(OwnershipTest, RootOwnershipAndWriteBits) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool owned;
    bool owner_only;
  };
  // The two answers are independent: group 20 fails ownership although 0644 passes the write test,
  // while 0664 and 0646 fail the write test (020 and 002 under mask 022) although root owns the
  // file.
  for (const Case& c : {Case{0, 0, 0644, true, true}, Case{0, 80, 0600, true, true},
                        Case{0, 20, 0644, false, true}, Case{1000, 0, 0644, false, true},
                        Case{0, 0, 0664, true, false}, Case{0, 0, 0646, true, false}}) {
    struct stat info {};
    info.st_uid = c.uid;
    info.st_gid = c.gid;
    info.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(ownedByRoot(info), c.owned) << c.uid << ":" << c.gid;
    EXPECT_EQ(writableOnlyByOwner(info), c.owner_only) << std::oct << c.mode;
  }
  EXPECT_EQ(GetWardenPidFile(), "/var/run/warden.pid");
}

}  // namespace
}  // namespace zarvo::helpers
