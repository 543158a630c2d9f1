/*
 * Checks which commands the front answers itself and how the commands program is found, using
 * empty files in a temporary directory. The second test takes one path from missing through
 * group-writable to accepted, so its steps depend on their order.
 */
#include "cli/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace zarvo::cli
