#include "cli/operation_logs.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zarvo::cli {
namespace {

using zarvo::testing::TempDir;
using Fields = telemetry::Fields;

const Fields kEmptySix = {{"action", ""},        {"isHeadless", ""},
                          {"status", ""},        {"reInstallationStatus", ""},
                          {"failureReason", ""}, {"tag", ""}};

TEST(OperationLogsTest, MetadataSizeBound) {
  TempDir dir;
  std::string padded = R"({"tag":")" + std::string(500 - 10, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 500u);
  EXPECT_TRUE(buildOperationLogs(padded, false, dir.path()));
  auto too_big = buildOperationLogs(padded + " ", false, dir.path());
  EXPECT_EQ(too_big.error().Message(), "unexpected metadata size");
}

TEST(OperationLogsTest, DecodingRules) {
  TempDir dir;
  EXPECT_EQ(*buildOperationLogs("{}", false, dir.path()), kEmptySix);
  for (const char* bad : {"", "[]", "\"text\"", R"({"isHeadless":true})", R"({"tag":5})", "{"}) {
    auto refused = buildOperationLogs(bad, false, dir.path());
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "unexpected metadata format") << bad;
  }
  Fields fields = *buildOperationLogs(
      R"({"ACTION":"install","isheadless":"true","status":null,"other":1,"mostRecentLogs":"x"})",
      false, dir.path());
  EXPECT_EQ(fields["action"], "install");
  EXPECT_EQ(fields["isHeadless"], "true");
  EXPECT_EQ(fields["status"], "");
  EXPECT_EQ(fields.size(), 6u);  // a supplied "mostRecentLogs" is not forwarded without --log
}

TEST(OperationLogsTest, NewestLogTail) {
  TempDir dir;
  Fields none = *buildOperationLogs("{}", true, dir.path());
  EXPECT_EQ(none["mostRecentLogs"], "operation logs not found");
  EXPECT_EQ(buildOperationLogs("{}", true, dir.Join("missing"))->at("mostRecentLogs"),
            "operation logs not found");

  std::string content = std::string(12000, 'a') + std::string(8000, 'z');
  dir.Write("sub/osqueryd.INFO", content);
  Fields fields = *buildOperationLogs("{}", true, dir.path());
  EXPECT_EQ(fields["mostRecentLogs"], std::string(8000, 'z'));

  TempDir empty_file_dir;
  empty_file_dir.Write("empty.log", "");
  EXPECT_EQ(buildOperationLogs("{}", true, empty_file_dir.path())->at("mostRecentLogs"),
            "failed to tail log content");
}

TEST(OperationLogsTest, InstallationLogs) {
  TempDir dir;
  std::string log = dir.Write("install.log", std::string(1500, 'i'));
  auto metadata = [](const std::string& path) {
    return R"({"installationLogPath":")" + path + R"("})";
  };
  EXPECT_EQ(buildOperationLogs(metadata(log), false, dir.path())->at("installationLogs"),
            std::string(1500, 'i'));
  EXPECT_EQ(
      buildOperationLogs(metadata(dir.Join("nope")), false, dir.path())->at("installationLogs"),
      "failed to get installation logs");
  dir.Write("long.log", std::string(1000, 'a') + std::string(2000, 'b'));
  EXPECT_EQ(
      buildOperationLogs(metadata(dir.Join("long.log")), false, dir.path())->at("installationLogs"),
      std::string(2000, 'b'));
  // Log text supplied by the installer itself is passed on; the file is not read.
  Fields supplied = *buildOperationLogs(
      R"({"installationLogs":"installer says hi","installationLogPath":")" + log + R"("})", false,
      dir.path());
  EXPECT_EQ(supplied["installationLogs"], "installer says hi");
}

}  // namespace
}  // namespace zarvo::cli
