/*
 * Pins the exact escape sequences with colours on and off, and the way a version is joined with
 * its environment.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

namespace zarvo::cli {
namespace {

TEST(OutputTest, PaintsOnlyWhenColoursAreOn) {
  Init(false);
  EXPECT_EQ(Paint("x", Color::kRed), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(Paint("x", Color::kBrightMagenta), "\x1b[95mx\x1b[0m");
  EXPECT_EQ(PaintBold("ok", Color::kBrightGreen), "\x1b[1;92mok\x1b[0m");
  EXPECT_EQ(Paint("b", Color::kBold), "\x1b[1mb\x1b[0m");
  EXPECT_TRUE(ColorsEnabled());
  Init(true);
  EXPECT_EQ(Paint("x", Color::kRed), "x");
  EXPECT_EQ(PaintBold("ok", Color::kBrightGreen), "ok");
  EXPECT_FALSE(ColorsEnabled());
  // The flag outlives the test, so colours are turned back on for whatever runs next in this
  // process.
  Init(false);
}

TEST(OutputTest, FormatVersionAddsNonProdEnvironment) {
  EXPECT_EQ(FormatVersion("2.18.0", "prod"), "2.18.0");
  EXPECT_EQ(FormatVersion("2.18.0", "dev"), "2.18.0-(dev)");
  EXPECT_EQ(FormatVersion("2.18.0", "staging"), "2.18.0-(staging)");
  // The match with "prod" is exact, so a capital letter makes it another environment.
  EXPECT_EQ(FormatVersion("2.18.0", "Prod"), "2.18.0-(Prod)");
}

}  // namespace
}  // namespace zarvo::cli
