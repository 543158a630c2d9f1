#include "cli/handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace zarvo::cli {
namespace {

using zarvo::testing::TempDir;

TEST(HandoffTest, OnlyStatusRunsInTheFront) {
  EXPECT_TRUE(RunsInFront(ParsedCommandLine({{"status", true}})));
  EXPECT_FALSE(RunsInFront(ParsedCommandLine({{"status", false}, {"stop", true}})));
  EXPECT_FALSE(RunsInFront(ParsedCommandLine({{"register", true}})));
}

// The commands program is taken only from the front's own directory, and
// only when the vetting of programs passes there.
TEST(HandoffTest, CommandsProgramBesideTheFront) {
  TempDir dir;
  const std::string self = dir.Write("bin/zarvo-cli", "", 0755);
  const std::string program = dir.Join("bin/zarvo-cli-commands");

  auto missing = CommandsProgramBeside(self);
  EXPECT_FALSE(missing);

  // Mode 0775 differs from 0755 only by the group's write bit, which is enough for a refusal.
  dir.Write("bin/zarvo-cli-commands", "", 0775);
  auto writable = CommandsProgramBeside(self);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().Message(), "file is writable by non-root");

  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  auto found = CommandsProgramBeside(self);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, program);

  // A bare name without a directory part is refused.
  EXPECT_FALSE(CommandsProgramBeside("zarvo-cli"));
}

// The arguments cross the exec in a sealed memory file, exactly as given; the
// descriptor and the variable are gone once taken.
TEST(HandoffTest, ArgumentsTravelInASealedMemoryFile) {
  ::unsetenv(kHandedArgumentsVariable);
  auto alone = TakeHandedArguments();
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->has_value());

  const std::vector<std::string> args = {"register", "--secret=s3cr3t", "", "--email", "\xc3\xa9"};
  auto fd = HandArguments(args);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(::write(*fd, "x", 1), -1);  // sealed against writing
  ::setenv(kHandedArgumentsVariable, std::to_string(*fd).c_str(), 1);
  auto taken = TakeHandedArguments();
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(**taken, args);
  EXPECT_EQ(std::getenv(kHandedArgumentsVariable), nullptr);
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);  // closed

  // Anything but a sealed memory file is refused.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (const std::string& named : {std::to_string(fds[0]), std::string("3x"), std::string("")}) {
    SCOPED_TRACE(named);
    ::setenv(kHandedArgumentsVariable, named.c_str(), 1);
    EXPECT_FALSE(TakeHandedArguments());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zarvo::cli
