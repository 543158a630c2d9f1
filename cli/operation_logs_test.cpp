#include "cli/operation_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace zarvo::cli {
namespace {

using zarvo::testing::TempDir;
using Fields = telemetry::Fields;

// Fields without a value are present as empty texts, not left out. The comparison covers the whole
// map, so a log field added without being asked for fails it too.
const Fields kEmptySix = {{"action", ""},        {"isHeadless", ""},
                          {"status", ""},        {"reInstallationStatus", ""},
                          {"failureReason", ""}, {"tag", ""}};

TEST(OperationLogsTest, MetadataSizeBound) {
  TempDir dir;
  // The wrapper {"tag":""} takes 10 bytes, so 490 letters bring the text to exactly 500, the
  // largest size accepted.
  std::string padded = R"({"tag":")" + std::string(500 - 10, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 500u);
  EXPECT_TRUE(buildOperationLogs(padded, false, dir.path()));
  // The added space is harmless JSON whitespace, so byte 501 can fail on size alone.
  auto too_big = buildOperationLogs(padded + " ", false, dir.path());
  EXPECT_EQ(too_big.error().Message(), "unexpected metadata size");
}

TEST(OperationLogsTest, DecodingRules) {
  TempDir dir;
  EXPECT_EQ(*buildOperationLogs("{}", false, dir.path()), kEmptySix);
  // Malformed JSON, JSON that is not an object, and fields of the wrong type share one message.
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
  // A directory that does not exist gives the same text as an empty one, not an error.
  EXPECT_EQ(buildOperationLogs("{}", true, dir.Join("missing"))->at("mostRecentLogs"),
            "operation logs not found");

  // Of the 20000 bytes only the last 8000 may come back, so a single 'a' would show a tail that
  // starts too early. The file lies in a subdirectory, which the search has to enter.
  std::string content = std::string(12000, 'a') + std::string(8000, 'z');
  dir.Write("sub/osqueryd.INFO", content);
  Fields fields = *buildOperationLogs("{}", true, dir.path());
  EXPECT_EQ(fields["mostRecentLogs"], std::string(8000, 'z'));

  TempDir empty_file_dir;
  // Here a file is found but has no content, hence a message other than "operation logs not
  // found".
  empty_file_dir.Write("empty.log", "");
  EXPECT_EQ(buildOperationLogs("{}", true, empty_file_dir.path())->at("mostRecentLogs"),
            "failed to tail log content");
}

TEST(OperationLogsTest, InstallationLogs) {
  TempDir dir;
  // With 1500 bytes the file is under the 2000-byte limit and comes back whole. include_logs is
  // false here: the installation log depends on its path in the metadata, not on that flag.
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

TEST(OperationLogsTest, OnlyRegularFilesAreReadAndTheAgentKeyNeverLeaves) {
  zarvo::testing::Watchdog bound(std::chrono::seconds(10));
  const std::string key = "0123456789abcdefKEY9";
  const std::string masked = std::string(key.size() - 4, '*') + "KEY9";
  TempDir dir;
  std::string config = dir.Write("zarvo.conf", "{\"AGENT_KEY\": \"" + key + "\"}");
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(config.c_str(), link.c_str()), 0);
  // A key cut by the start of the 2000-byte tail still leaves nothing readable.
  std::string cut = dir.Write("cut.log", key + std::string(2000 - 6, '.'));
  auto installation = [&](const std::string& path) {
    return buildOperationLogs(R"({"installationLogPath":")" + path + R"("})", false, dir.path(),
                              {key})
        ->at("installationLogs");
  };
  EXPECT_EQ(installation(config), "{\"AGENT_KEY\": \"" + masked + "\"}");
  EXPECT_EQ(installation(link), "failed to get installation logs");
  EXPECT_EQ(installation(fifo), "failed to get installation logs");
  EXPECT_EQ(installation(dir.path()), "failed to get installation logs");
  EXPECT_EQ(installation(cut), "**KEY9" + std::string(2000 - 6, '.'));
  Fields supplied =
      *buildOperationLogs(R"({"installationLogs":"key )" + key + R"("})", false, dir.path(), {key});
  EXPECT_EQ(supplied["installationLogs"], "key " + masked);

  // The newest entry of the log directory: a FIFO or a link is not read.
  for (const std::string kind : {"fifo", "link"}) {
    SCOPED_TRACE(kind);
    TempDir logs;
    std::string newest = logs.Join("newest");
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(newest.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(config.c_str(), newest.c_str()), 0);
    }
    EXPECT_EQ(buildOperationLogs("{}", true, logs.path(), {key})->at("mostRecentLogs"),
              "failed to tail log content");
  }
}

// Occurrences that overlap, or that the kept end of a masked key forms
// again with the text after it, are masked too.
TEST(OperationLogsTest, OverlappingAgentKeysAreMasked) {
  // In the second row the first replacement gives "***XabcXabc", where the key occurs again from
  // the fifth character, so a single pass would leave it readable. The key "aa" is too short to
  // keep an end and is starred whole. The last row has a two-byte letter: the stars count its 8
  // characters, not its 9 bytes.
  struct Case {
    std::string key, text, masked;
  } cases[] = {
      {"abcdeabcd", "abcdeabcdeabcd", "**********abcd"},
      {"abcXabc", "abcXabcXabc", "***X***Xabc"},
      {"aa", "aaa", "**a"},
      {"****abcd", "x****abcd", "x****abcd"},  // the key is its own mask
      {"k\u00e9y12345", "k\u00e9y12345 k\u00e9y12345", "****2345 ****2345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WithoutAgentKey(c.text, c.key), c.masked);
  }
}

// Every spelling of a secret option that the command line itself takes is
// masked in a log: the option names shortened to any prefix, with "=" or a
// blank, quoted or not. Names that are no prefix of a secret option are not.
TEST(OperationLogsTest, EverySpellingOfASecretOptionIsMasked) {
  struct Case {
    std::string log, masked;
  } cases[] = {
      {"register --sec=S3CRET-77", "register --sec=*****T-77"},
      {"register --s S3CRET-77 --email=a@b.c", "register --s *****T-77 --email=a@b.c"},
      {"register --secre='two words'", "register --secre='*****ords'"},
      {"register --registration=RK-1234567", "register --registration=******4567"},
      {"register --reg RK-1234567", "register --reg ******4567"},
      {R"(register --r="RK-1234567")", R"(register --r="******4567")"},
      {"config update --base=eyJBR0VOVF9LRVki", "config update --base=************RVki"},
      {"config update --b eyJBR0VOVF9LRVki", "config update --b ************RVki"},
      {R"({"cmd":"register --se="S3CRET-88""})", R"({"cmd":"register --se="*****T-88""})"},
      {"+ zarvo-cli register '--sec=S3CRET-99'", "+ zarvo-cli register '--sec=*****T-99'"},
      // Not secret options: no prefix of one, or not an option at all.
      {"--secrets=abcdef --regions=abcdef --e=abcdef -- abcdef --=abcdef",
       "--secrets=abcdef --regions=abcdef --e=abcdef -- abcdef --=abcdef"},
      {"register --sec=- --b=***", "register --sec=- --b=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(WithoutSecrets(c.log, {}), c.masked);
  }
}

// The node key, and every value an installer's log shows for an option that
// takes a secret, leave no log tail in full: each is masked wherever it occurs.
TEST(OperationLogsTest, NodeKeyAndSecretOptionValuesAreMasked) {
  const std::string agent_key = "AGENTKEY-0001";
  const std::string node_key = "NODEKEY-abcdef";
  struct Case {
    std::string log, masked;
  } cases[] = {
      {"enrolled as NODEKEY-abcdef", "enrolled as **********cdef"},
      {"+ zarvo-cli register --secret=S3CRET-77 --email=a@b.c\nsecret S3CRET-77 refused",
       "+ zarvo-cli register --secret=*****T-77 --email=a@b.c\nsecret *****T-77 refused"},
      {"run: zarvo-cli uninstall --deactivate --secret 'two words'",
       "run: zarvo-cli uninstall --deactivate --secret '*****ords'"},
      {R"({"msg":"ran zarvo-cli register --secret=\"S3CRET-88\""} S3CRET-88)",
       R"({"msg":"ran zarvo-cli register --secret=\"*****T-88\""} *****T-88)"},
      {"zarvo-cli config update --base64=eyJBR0VOVF9LRVki",
       "zarvo-cli config update --base64=************RVki"},
      {"register --registration-key=\"RK-1234567\" ok",
       "register --registration-key=\"******4567\" ok"},
      {"register --secret=- --email=x; --secret=*** --secretive=abc",
       "register --secret=- --email=x; --secret=*** --secretive=abc"},
      {"AGENTKEY-0001 --secret=AGENTKEY-0001", "*********0001 --secret=*********0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(WithoutSecrets(c.log, {agent_key, node_key}), c.masked);
  }

  // In a log tail, and in supplied log text.
  TempDir dir;
  const std::string log = "node " + node_key + " --secret=TAILSECRET-9 " + std::string(2000, '.');
  dir.Write("install.log", log);
  const std::string metadata = R"({"installationLogPath":")" + dir.Join("install.log") + R"("})";
  const std::string tail = buildOperationLogs(metadata, false, dir.path(), {agent_key, node_key})
                               ->at("installationLogs");
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_EQ(tail.find("TAILSECRET-9"), std::string::npos);
  Fields supplied = *buildOperationLogs(R"({"installationLogs":"key NODEKEY-abcdef"})", false,
                                        dir.path(), {agent_key, node_key});
  EXPECT_EQ(supplied["installationLogs"], "key **********cdef");
}

}  // namespace
}  // namespace zarvo::cli
