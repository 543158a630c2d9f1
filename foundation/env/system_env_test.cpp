#include "foundation/env/system_env.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zarvo {
namespace {

TEST(SystemEnvTest, AMakerTheProgramDidNotInstallFailsAndSaysWhich) {
  SystemEnv env(SystemEnv::Makers{});
  struct Case {
    const char* what;
    std::function<std::optional<Error>()> make;
  };
  const Case cases[] = {
      {"the service client",
       [&] {
         auto c = env.NewPinnedClient();
         return c ? std::nullopt : std::optional(c.error());
       }},
      {"the update client",
       [&] {
         auto c = env.NewSystemTrustClient();
         return c ? std::nullopt : std::optional(c.error());
       }},
      {"the osquery client",
       [&] {
         auto c =
             env.NewOsqueryClient(std::chrono::milliseconds(1), osquery::SocketTrust::kRootOnly);
         return c ? std::nullopt : std::optional(c.error());
       }},
  };
  for (const auto& c : cases) {
    auto error = c.make();
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(error->Message(), std::string(c.what) + " is not available in this program");
  }
}

TEST(SystemEnvTest, MakersGetTheFixedPlaces) {
  std::string cert_path, socket_path;
  SystemEnv env(SystemEnv::Makers{
      .pinned_client = [&](const std::string& path) -> Result<http::ClientPtr> {
        cert_path = path;
        return Fail(Error::New("stop"));
      },
      .system_trust_client = nullptr,
      .osquery_client = [&](const std::string& path, std::chrono::milliseconds,
                            osquery::SocketTrust) -> Result<std::unique_ptr<osquery::Querier>> {
        socket_path = path;
        return Fail(Error::New("stop"));
      }});
  (void)env.NewPinnedClient();
  (void)env.NewOsqueryClient(std::chrono::milliseconds(1), osquery::SocketTrust::kAnyOwner);
  EXPECT_EQ(cert_path, paths::kPinnedCertificate);
  EXPECT_EQ(socket_path, paths::kOsquerySocket);
  EXPECT_EQ(env.Places().config_file, paths::kConfigFile);
}

TEST(SystemEnvTest, RemoveAllTakesATreeAndAcceptsAMissingPath) {
  testing::TempDir dir;
  dir.Write("tree/a/b", "x");
  FileSystem& files = SystemFileSystem();
  EXPECT_TRUE(files.RemoveAll(dir.Join("tree")).has_value());
  EXPECT_FALSE(files.Exists(dir.Join("tree")));
  EXPECT_TRUE(files.RemoveAll(dir.Join("tree")).has_value());
}

}  // namespace
}  // namespace zarvo
