// The fake's faults are what the disk-full and read-only unit tests rest on.
#include "tests/support/fake_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zarvo::testing {
namespace {

TEST(FaultyFileSystemTest, WritesFillTheRoomThenFailWithTheErrno) {
  TempDir dir;
  FaultyFileSystem files;
  files.faults.write_errno = ENOSPC;
  files.faults.write_room = 5;
  int fd = files.OpenAt(AT_FDCWD, dir.Join("f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(files.Write(fd, "abc", 3), 3);
  EXPECT_EQ(files.Write(fd, "defgh", 5), 2);  // a short write: the disk is full mid-way
  errno = 0;
  EXPECT_EQ(files.Write(fd, "ijk", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(dir.Join("f")), "abcde");
}

TEST(FaultyFileSystemTest, OnlyOpensThatCreateFailOnAReadOnlyMount) {
  TempDir dir;
  std::string existing = dir.Write("f", "kept");
  FaultyFileSystem files;
  files.faults.create_errno = EROFS;
  int fd = files.OpenAt(AT_FDCWD, existing.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  errno = 0;
  EXPECT_EQ(files.OpenAt(AT_FDCWD, dir.Join("new").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_FALSE(files.Exists(dir.Join("new")));
}

TEST(FakeEnvTest, SleepsReturnAtOnceAndMoveTheClocks) {
  FakeEnv env;
  auto wall = env.Now();
  auto steady = env.SteadyNow();
  env.SleepFor(std::chrono::seconds(3));
  EXPECT_EQ(env.Now() - wall, std::chrono::seconds(3));
  EXPECT_EQ(env.SteadyNow() - steady, std::chrono::seconds(3));
  EXPECT_EQ(env.Sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
}

TEST(FakeEnvTest, ARefusedCommandFailsWithItsRefusalAndIsNotRecorded) {
  FakeEnv env;
  exec::Command refused = exec::Command::Refused("/bin/x", {"-y"}, Error::New("refused"));
  auto result = env.RunCommand(refused);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "refused");
  exec::Command ran("/bin/true", {"a", "b"});
  EXPECT_TRUE(env.RunCommand(ran).has_value());
  EXPECT_EQ(env.Commands(), std::vector<std::string>{"/bin/true a b"});
}

}  // namespace
}  // namespace zarvo::testing
