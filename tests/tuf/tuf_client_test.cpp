// tuf-client driven as a test suite drives it: the real binary against
// repositories of the builder over loopback HTTPS.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "tests/tuf/repo_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zarvo::testing::BasicRepository;
using zarvo::testing::ReadWholeFile;
using zarvo::testing::TempDir;

// Runs the tuf-client binary as a child process and checks its exit status, the files it leaves
// and the requests the server saw. A test writes its repository with Build, which Init needs for
// the root file, and then issues commands that all go through Run. The metadata and target
// directories last for the whole test, so each command starts from what earlier ones stored.
class TufClientTest : public zarvo::testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The client creates the metadata directory at init but not the target directory.
    fs::create_directories(Targets());
  }

  std::string Metadata() const { return dir_.Join("metadata"); }
  std::string Targets() const { return dir_.Join("targets"); }
  // Runs tuf-client; its exit status (standard error goes to a log file).
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), {ZARVO_TUF_CLIENT, "--metadata-dir", Metadata()});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string ca = "SSL_CERT_FILE=" + server_->CAFile();
    // The child's whole environment: it trusts the test server's authority and inherits nothing
    // from the caller.
    char* envp[] = {ca.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = dir_.Join("stderr.log");
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // Like death by a signal below, this gives -1, which no test can mistake for the client's own
    // 0 or 1.
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    last_stderr_ = ReadWholeFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Init() {
    // Read from the repository's directory, not requested from the server, so that Init causes no
    // requests.
    std::string root = dir_.Write("trusted-root.json", Served("1.root.json"));
    return Run({"init", root});
  }
  int Refresh() { return Run({"--metadata-url", server_->MetadataURL(name_), "refresh"}); }
  int Download(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"--metadata-url", server_->MetadataURL(name_)};
    for (const auto& name : names) args.insert(args.end(), {"--target-name", name});
    args.insert(args.end(), {"--target-base-url", server_->TargetsURL(name_), "--target-dir",
                             Targets(), "download"});
    return Run(args);
  }
  // The metadata directory: file name -> content.
  std::map<std::string, std::string> MetadataFiles() {
    // Takes every entry, so a temporary file left behind would break the comparisons too.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Metadata())) {
      files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    }
    return files;
  }
  TempDir dir_;
  std::string last_stderr_;
};

TEST_F(TufClientTest, InitRefreshAndDownloadKeepOnlyTrustedMetadata) {
  json spec = BasicRepository();
  spec["targets"]["files"]["dir/b.txt"] = {{"content", "bee"}};
  Build(spec);
  ASSERT_EQ(Init(), 0) << last_stderr_;
  EXPECT_EQ(MetadataFiles(),
            (std::map<std::string, std::string>{{"root.json", Served("1.root.json")}}));
  EXPECT_TRUE(Requested().empty());

  ASSERT_EQ(Refresh(), 0) << last_stderr_;
  std::map<std::string, std::string> expected;
  for (const char* file : {"root.json", "timestamp.json", "snapshot.json", "targets.json"}) {
    expected[file] = Served(file);
  }
  EXPECT_EQ(MetadataFiles(), expected);

  ASSERT_EQ(Download({"file.txt", "dir/b.txt"}), 0) << last_stderr_;
  EXPECT_EQ(ReadWholeFile(Targets() + "/file.txt"), "hello, world\n");
  EXPECT_EQ(ReadWholeFile(Targets() + "/dir%2Fb.txt"), "bee");
  // Both targets and nothing else: a leftover temporary file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(Targets()), fs::directory_iterator()), 2);

  // Files already present with matching hashes are not fetched again.
  server_->standin().Reset();
  ASSERT_EQ(Download({"file.txt", "dir/b.txt"}), 0) << last_stderr_;
  for (const auto& path : Requested()) EXPECT_FALSE(path.starts_with("targets/")) << path;
}

TEST_F(TufClientTest, FailuresExitWithOneAndLeaveTheTrustedMetadata) {
  Build(BasicRepository());
  EXPECT_EQ(Run({"init", dir_.Write("bad-root.json", "{}")}), 1);
  // Ends at the missing --metadata-url, which Run checks before it looks at the command's name.
  EXPECT_EQ(Run({"frobnicate"}), 1);
  ASSERT_EQ(Init(), 0) << last_stderr_;
  ASSERT_EQ(Refresh(), 0) << last_stderr_;
  auto good = MetadataFiles();

  json spec = BasicRepository();
  // A higher version makes this a new timestamp. Its signature is checked before it is stored, so
  // the files must still equal the good ones.
  spec["timestamp"]["version"] = 2;
  spec["faults"] = {{{"kind", "bad_signature"}, {"role", "timestamp"}}};
  Build(spec);
  EXPECT_EQ(Refresh(), 1);
  EXPECT_NE(last_stderr_.find("signature threshold not met"), std::string::npos) << last_stderr_;
  EXPECT_EQ(MetadataFiles(), good);

  // The first missing target ends the run; the next one is not fetched.
  Build(BasicRepository());
  server_->standin().Reset();
  EXPECT_EQ(Download({"absent.txt", "file.txt"}), 1);
  EXPECT_FALSE(fs::exists(Targets() + "/file.txt"));
  for (const auto& path : Requested()) EXPECT_FALSE(path.starts_with("targets/")) << path;
}

TEST_F(TufClientTest, RoleNamesAreEncodedCompletelyInAddressesAndFileNames) {
  json spec = BasicRepository();
  // Unencoded, the "/" would split the path, and "?" and "#" would end it in an address.
  spec["targets"]["delegations"] = {{{"name", "a/b?c#d"},
                                     {"keys", {"d1"}},
                                     {"paths", {"x/*"}},
                                     {"files", {{"x/y", {{"content", "why"}}}}}}};
  Build(spec);
  ASSERT_EQ(Init(), 0) << last_stderr_;
  // No refresh is needed in between, since download updates the metadata itself.
  ASSERT_EQ(Download({"x/y"}), 0) << last_stderr_;
  // The lookup fetches the role once; it is then stored without the library's "delegated/" prefix.
  EXPECT_EQ(std::ranges::count(Requested(), std::string("a%2Fb%3Fc%23d.json")), 1);
  EXPECT_EQ(MetadataFiles().count("a%2Fb%3Fc%23d.json"), 1u);
  // The target's path is encoded as well, so "x" does not become a directory.
  EXPECT_EQ(ReadWholeFile(Targets() + "/x%2Fy"), "why");
}

}  // namespace
