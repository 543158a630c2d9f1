/*
 * Tests for reading, vetting, writing and updating the agent's configuration, and for decoding the
 * codes that carry a new one. Most tests put a file into a temporary directory, call the
 * path-taking functions on it, and check the result, the JSON log lines and what is left on disk.
 * The reader accepts only files owned by user 0, so tests that need a successful read skip or stop
 * early for other users. Storage failures come from a faulty file system, from a size limit in a
 * forked child, or from a full tmpfs mounted in a child with its own mount namespace.
 */
#include "foundation/config/config.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "foundation/env/system_env.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zarvo::testing::ReadWholeFile;
using zarvo::testing::RunningAsRoot;
using zarvo::testing::TempDir;

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body; in
// a helper it would leave only the helper and the test would run on.
#define SKIP_UNLESS_ROOT() \
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root: the file must be owned by user 0"

// Encodes with padding, so that the decoding tests can state their input as readable JSON. Three
// bytes are packed into 24 bits and cut into four 6-bit indexes; missing bytes count as zero and
// their output places become '='. For "{" (0x7B) the chunk is 0x7B0000, the indexes are 30 and 48,
// and the result is "ew==".
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, which would set
    // bits far outside their own eight.
    uint32_t chunk = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) chunk |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) chunk |= static_cast<unsigned char>(data[i + 2]);
    // Shifts bind tighter than '&' in C++, so this takes the top six of the 24 bits.
    out += kAlphabet[chunk >> 18 & 63];
    out += kAlphabet[chunk >> 12 & 63];
    out += i + 1 < data.size() ? kAlphabet[chunk >> 6 & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

// Tests compare the whole listing with the expected names, which is how a forgotten temporary file
// shows up. Hidden names are included; "." and ".." are not, because directory_iterator skips
// them.
std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // The iteration order of a directory is unspecified, so sorting is what makes an exact
  // comparison possible.
  std::sort(names.begin(), names.end());
  return names;
}

// Follows symbolic links, so for a link it describes the target. A failed stat marks the test as
// failed but does not stop it; the caller then gets an all-zero record, in which the owner reads
// as user 0.
struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Runs `body` in a forked child and returns its failure text ("" when it
// passed). With `private_mounts` the child gets its own mount namespace, so
// that it may mount over real paths without affecting anything else.
std::string RunInChild(const std::function<std::string()>& body, bool private_mounts = false) {
  // The pipe carries the failure text from child to parent. A gtest assertion in the child would
  // be recorded only in the child's copy of the test state, which is why the body returns its
  // findings as text.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string failure;
    // The new namespace starts as a copy of the parent's mounts, and shared mounts would still
    // pass changes back. Marking the whole tree private, recursively from "/", is what keeps a
    // later mount inside the child; the body runs only if both steps worked.
    if (private_mounts && ::unshare(CLONE_NEWNS) != 0) {
      failure = "unshare: " + ErrnoText(errno);
    } else if (private_mounts &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = "making mounts private: " + ErrnoText(errno);
    } else {
      failure = body();
    }
    // The odd "(void)!" discards the result of write even where the compiler insists that it be
    // used. The _exit that follows skips destructors and exit handlers, so the child neither
    // removes the fixture's temporary directory nor goes on running the parent's tests.
    if (!failure.empty()) (void)!::write(pipe_fds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string failure;
  char buffer[512];
  // Reading ends when no write end is left open, hence the close of the parent's own copy just
  // before. The pipe is drained before waitpid, since a child with more text than the pipe holds
  // would block in write and never exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal cannot have finished its checks, so this outranks any text it sent
  // before.
  if (!WIFEXITED(status)) return "child ended abnormally";
  // Covers a child that exited with an error but whose text did not arrive; an empty return would
  // read as success.
  if (WEXITSTATUS(status) != 0 && failure.empty()) return "child failed without a reason";
  return failure;
}

// For bodies run by RunInChild: it returns from the enclosing function, which must return
// std::string. The text is evaluated only when the condition is false, so it may call
// ErrnoText(errno) or read an error that exists only in that case.
#define CHILD_CHECK(condition, text) \
  if (!(condition)) return std::string(text)

// Each field differs from its omitted or default form, so encoding it writes all six keys and
// reading it back would reveal a dropped field. NeedsOwner is false because the reader fills in
// true when the key is absent.
const Config kFullConfig{
    .ActivationRequestedNonce = 1700000000000,
    .AgentKey = "key-123",
    .Hidden = true,
    .NeedsOwner = false,
    .OwnerEmail = "owner@example.com",
    .Region = regions::kEU,
};

// The exact bytes expected for kFullConfig: keys in alphabetical order, one tab of indentation, a
// space after each colon and no newline at the end.
const std::string kFullConfigText =
    "{\n"
    "\t\"ACTIVATION_REQUESTED_NONCE\": 1700000000000,\n"
    "\t\"AGENT_KEY\": \"key-123\",\n"
    "\t\"HIDDEN\": true,\n"
    "\t\"NEEDS_OWNER\": false,\n"
    "\t\"OWNER_EMAIL\": \"owner@example.com\",\n"
    "\t\"REGION\": \"eu\"\n"
    "}";

// Gives each test a fresh directory and a logger that writes to memory. The logger gets a fixed
// clock, so its lines do not depend on when the test runs.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay declared before logger_, whose initializer uses it: members are built in declaration
  // order and destroyed in reverse.
  std::ostringstream log_;
  LoggerPtr logger_ =
      createLogger("test", log_, [] { return std::chrono::system_clock::time_point(1s); });

  // Expects one JSON object per line; json::parse throws on anything else, which fails the test.
  // It parses all text logged so far, so loops that look at a single case empty log_ first.
  std::vector<json> LogLines() {
    std::vector<json> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // A file that GetConfig accepts (when run as root).
  std::string WriteConfig(std::string_view content, mode_t mode = 0600) {
    return dir_.Write("zarvo.conf", content, mode);
  }
};

// --- reading ---------------------------------------------------------------

TEST_F(ConfigTest, MissingFileIsNotFoundWithoutStack) {
  std::string path = dir_.Join("zarvo.conf");
  ConfigResult result = GetConfigAt(path, logger_);
  EXPECT_EQ(result.path, path);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Message(), path + " not found");
  // Detail adds a call stack when the error has one, so equality with Message is the sign that
  // there is none. DirectoryIsRefused checks the opposite.
  EXPECT_EQ(result.error->Detail(), result.error->Message());  // no call stack
  // The reader's default for this field holds even when no file was read.
  EXPECT_TRUE(result.config.NeedsOwner);

  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "Reading config file");
  EXPECT_EQ(lines[1]["error"], path + " not found");
  EXPECT_EQ(lines[1]["dir"], path);
  // Both halves matter: the "err" key has to be present although there is no underlying error to
  // report, and its value is then null.
  EXPECT_TRUE(lines[1].contains("err") && lines[1]["err"].is_null());
  EXPECT_TRUE(lines[1]["caller"].get<std::string>().starts_with("config.cpp:"));
  EXPECT_EQ(lines[1]["proc"], "test");
}

// Using a plain file as a directory makes stat fail with ENOTDIR instead of ENOENT, so this takes
// the general failure path and not the "not found" one. The original stat error stays reachable
// through Innermost.
TEST_F(ConfigTest, OtherExamineFailureIsWrappedAndNotLogged) {
  std::string file = dir_.Write("plain", "x");
  ConfigResult result = GetConfigAt(file + "/zarvo.conf", logger_);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Message(),
            "Unexpected error getting file info.: stat " + file + "/zarvo.conf: not a directory");
  EXPECT_EQ(result.error->Innermost().Message(), "stat " + file + "/zarvo.conf: not a directory");
  EXPECT_EQ(LogLines().size(), 1u);  // only "Reading config file"
}

TEST_F(ConfigTest, FifoIsRefusedWithoutWaitingForAWriter) {
  // An ordinary blocking open of a FIFO for reading waits until some process opens it for writing,
  // and none does here. The ten-second bound is there so that such a wait cannot hold up the run.
  zarvo::testing::Watchdog bound(10s);
  std::string path = dir_.Join("zarvo.conf");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ConfigResult result = GetConfigAt(path, logger_);
  ASSERT_TRUE(result.error);
  // For another user the FIFO is not owned by user 0 either, so the test then asks only for some
  // error and leaves open which check refused it.
  if (::geteuid() == 0) {
    EXPECT_EQ(result.error->Message(), "unable to read file");
    EXPECT_EQ(LogLines().back()["err"], path + " is not a regular file");
  }
}

TEST_F(ConfigTest, DirectoryIsRefused) {
  std::string path = dir_.Join("conf.d");
  std::filesystem::create_directory(path);
  ConfigResult result = GetConfigAt(path, logger_);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Message(), "zarvo config file is a directory");
  EXPECT_NE(result.error->Detail(), result.error->Message());  // carries a call stack
  EXPECT_EQ(LogLines().back()["error"], path + " is a directory");
}

// Pins which owner, group and mode combinations are accepted. User must be 0 and group 0 or 80,
// although the message speaks only of root:root. Neither group nor others may write: 0664 fails on
// the group bit 0020 and 0646 on the other bit 0002, while readable modes such as 0644 pass.
TEST_F(ConfigTest, OwnershipAndModeAreVetted) {
  SKIP_UNLESS_ROOT();
  const std::string kOwned = "owned by root:root";
  const std::string kUnwritable = "unwritable by non-owners";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {0, 0, 0644, ""},           {0, 80, 0644, ""},         {0, 0, 0600, ""},
      {0, 0, 0400, ""},           {0, 0, 0664, kUnwritable}, {0, 0, 0646, kUnwritable},
      {0, 80, 0660, kUnwritable}, {1000, 0, 0600, kOwned},   {0, 1000, 0600, kOwned},
      {1000, 1000, 0666, kOwned},  // ownership is checked before the mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{} {:o}", c.uid, c.gid, c.mode));
    std::string path = WriteConfig(R"({"AGENT_KEY":"k"})", c.mode);
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    // Empties the log so that the last line belongs to this case and not to an earlier one.
    log_.str("");
    ConfigResult result = GetConfigAt(path, logger_);
    if (c.refusal.empty()) {
      EXPECT_FALSE(result.error) << result.error->Message();
      EXPECT_EQ(result.config.AgentKey, "k");
      continue;
    }
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->Message(),
              "Zarvo config file needs stronger permissions: " + c.refusal);
    auto lines = LogLines();
    EXPECT_EQ(lines.back()["error"], path + " needs stronger permissions: " + c.refusal);
    EXPECT_TRUE(lines.back()["err"].is_null());
    // A refused file contributes nothing to the result, even though its content is valid.
    EXPECT_EQ(result.config.AgentKey, "");
  }
}

TEST_F(ConfigTest, SizeLimitIsOneMillionBytes) {
  SKIP_UNLESS_ROOT();
  std::string content = R"({"AGENT_KEY":"k"})";
  // Trailing spaces are legal after a JSON value, so the padding changes the size and nothing
  // else. Exactly 1,000,000 bytes must pass; the one extra space written below makes 1,000,001 and
  // must fail.
  content.resize(1'000'000, ' ');
  std::string path = WriteConfig(content);
  ConfigResult result = GetConfigAt(path, logger_);
  ASSERT_FALSE(result.error) << result.error->Message();
  EXPECT_EQ(result.config.AgentKey, "k");

  WriteConfig(content + " ");
  log_.str("");
  result = GetConfigAt(path, logger_);
  ASSERT_TRUE(result.error);
  // The caller sees only the general message; the sizes appear in the log line's "err".
  EXPECT_EQ(result.error->Message(), "unable to read file");
  auto line = LogLines().back();
  EXPECT_EQ(line["error"], "Unable to read " + path);
  EXPECT_EQ(line["err"], "file too big. Size: 1000001, Maximum: 1000000");
}

TEST_F(ConfigTest, ReadsEveryFieldAndLogs) {
  SKIP_UNLESS_ROOT();
  std::string path = WriteConfig(kFullConfigText, 0644);
  ConfigResult result = GetConfigAt(path, logger_);
  ASSERT_FALSE(result.error) << result.error->Message();
  EXPECT_EQ(result.config, kFullConfig);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["msg"], "Read config file " + path);
}

// The default of true comes from the reader, since a plain Config{} holds false. Only an explicit
// false changes it: an absent key, a null value and a document that is just null all leave true.
// The null logger shows that logging is optional.
TEST_F(ConfigTest, NeedsOwnerDefaultsToTrue) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* content;
    bool needs_owner;
  } cases[] = {
      {R"({"AGENT_KEY":"k"})", true},
      {R"({"NEEDS_OWNER":false})", false},
      {R"({"needs_owner":null})", true},
      {"null", true},
  };
  for (const auto& c : cases) {
    ConfigResult result = GetConfigAt(WriteConfig(c.content), nullptr);
    ASSERT_FALSE(result.error) << c.content;
    EXPECT_EQ(result.config.NeedsOwner, c.needs_owner) << c.content;
  }
}

// The returned error is the same for each kind of bad content, and the decoder's own error goes to
// the log. Region names are case-sensitive, so "EU" is refused. Only the start of the decoder
// error is compared, because the rest of a parse error is the JSON library's wording.
TEST_F(ConfigTest, MalformedContentIsRefusedWithTheDecoderError) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* content;
    const char* decoder_error;  // prefix
  } cases[] = {
      {R"({"REGION":"EU"})", "invalid region: EU"},
      {R"({"HIDDEN":"true"})", "json: cannot decode string into HIDDEN of type bool"},
      {R"({"AGENT_KEY":"secret-key-value")", "parse error at line 1"},
      {"", "parse error"},
      {"[]", "json: cannot decode array as an object"},
  };
  for (const auto& c : cases) {
    std::string path = WriteConfig(c.content);
    log_.str("");
    ConfigResult result = GetConfigAt(path, logger_);
    ASSERT_TRUE(result.error) << c.content;
    EXPECT_EQ(result.error->Message(), "malformed config");
    auto line = LogLines().back();
    EXPECT_EQ(line["error"], path + " is a malformed Zarvo config file");
    EXPECT_TRUE(line["err"].get<std::string>().starts_with(c.decoder_error)) << line["err"];
    // Guards the third case, whose key sits in text that breaks off before the closing brace: a
    // parse error that quoted its input would put the key into the log.
    EXPECT_EQ(log_.str().find("secret-key-value"), std::string::npos);
  }
}

TEST_F(ConfigTest, FailedDecodeKeepsWhatWasDecodedBefore) {
  SKIP_UNLESS_ROOT();
  // Telemetry still uses the region of a config that failed to decode.
  ConfigResult result = GetConfigAt(WriteConfig(R"({"REGION":"aus","HIDDEN":"x"})"), nullptr);
  // The valid REGION precedes the HIDDEN value of the wrong type. The call reports an error and
  // still hands back the region, so callers must check error before they rely on the other fields.
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.config.Region, regions::kAUS);
  EXPECT_TRUE(result.config.NeedsOwner);
}

// --- writing ---------------------------------------------------------------

TEST(EncodeConfigTest, FullRecordLayout) { EXPECT_EQ(*EncodeConfig(kFullConfig), kFullConfigText); }

// Only the nonce, HIDDEN and REGION are left out when zero, false or empty; the other three keys
// are written even when empty. The nonce of -5 shows that the test is for zero and not for
// positive values.
TEST(EncodeConfigTest, OmitsZeroNonceFalseHiddenAndEmptyRegion) {
  EXPECT_EQ(*EncodeConfig(Config{}),
            "{\n\t\"AGENT_KEY\": \"\",\n\t\"NEEDS_OWNER\": false,\n\t\"OWNER_EMAIL\": \"\"\n}");
  Config negative_nonce;
  negative_nonce.ActivationRequestedNonce = -5;
  negative_nonce.NeedsOwner = true;
  EXPECT_EQ(*EncodeConfig(negative_nonce),
            "{\n\t\"ACTIVATION_REQUESTED_NONCE\": -5,\n\t\"AGENT_KEY\": \"\",\n"
            "\t\"NEEDS_OWNER\": true,\n\t\"OWNER_EMAIL\": \"\"\n}");
}

TEST(EncodeConfigTest, EscapesTexts) {
  Config config;
  config.AgentKey = "<a>&\"\\/\n\r\t\b\f\x01\x1f\x7f";
  config.OwnerEmail = "\u00e9\u2028\u2029\U0001F600";
  EXPECT_EQ(*EncodeConfig(config),
            "{\n\t\"AGENT_KEY\": "
            R"("\u003ca\u003e\u0026\"\\/\n\r\t\b\f\u0001\u001f)"
            "\x7f\",\n\t\"NEEDS_OWNER\": false,\n\t\"OWNER_EMAIL\": "
            "\"\u00e9\\u2028\\u2029\U0001F600\"\n}");
}

TEST(EncodeConfigTest, RefusesWhatCouldNotBeReadBack) {
  // One sample for each way UTF-8 can be broken: a byte that never occurs, a sequence cut short,
  // an overlong form of '/', the surrogate U+D800, and U+110000, which lies just past the last
  // code point.
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    Config config;
    config.OwnerEmail = bad;
    auto encoded = EncodeConfig(config);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().Message(), "json: OWNER_EMAIL is not valid UTF-8 text");
  }
  Config config;
  // Unchecked builds a region without validating its name, which lets the test reach the encoder's
  // own check.
  config.Region = regions::Region::Unchecked("xx");
  auto encoded = EncodeConfig(config);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(), "invalid region: xx");
}

TEST_F(ConfigTest, UpdateWritesTheLayoutWithMode0600) {
  std::string path = dir_.Join("zarvo.conf");
  // Under this mask a file created with 0600 would end up as 0400 (0600 & ~0277), so the test
  // passes only if the writer sets the mode explicitly. The mask belongs to the whole process and
  // is therefore restored before the ASSERT, which could leave the test early.
  mode_t old_mask = ::umask(0277);
  auto status = UpdateConfigAt(SystemFileSystem(), path, kFullConfig);
  ::umask(old_mask);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(ReadWholeFile(path), kFullConfigText);
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u);

  // The second write replaces a file with mode 0644: the result must have 0600 and not inherit the
  // old mode. The listing then shows that neither write left a temporary file.
  dir_.Write("zarvo.conf", "old", 0644);
  ASSERT_TRUE(UpdateConfigAt(SystemFileSystem(), path, Config{}));
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u);
  EXPECT_EQ(DirectoryNames(dir_.path()), std::vector<std::string>{"zarvo.conf"});
}

TEST_F(ConfigTest, UpdateRoundTripsThroughGetConfig) {
  SKIP_UNLESS_ROOT();
  std::string path = dir_.Join("zarvo.conf");
  Config config = kFullConfig;
  // These characters all need escaping on the way out, so equality also proves that the reader
  // undoes what the encoder did.
  config.AgentKey = "a<b>&\"c\\\n\u2028";
  ASSERT_TRUE(UpdateConfigAt(SystemFileSystem(), path, config));
  ConfigResult read = GetConfigAt(path, nullptr);
  ASSERT_FALSE(read.error) << read.error->Message();
  EXPECT_EQ(read.config, config);
}

TEST_F(ConfigTest, UpdateGivesTheNewFileTheOwnerItIsHanded) {
  SKIP_UNLESS_ROOT();
  // The owner comes from the caller, whatever file the path holds now.
  std::string path = WriteConfig("old", 0640);
  ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
  // The existing file belongs to 1000:1000 with mode 0640, so 0:80 can only come from the argument
  // and 0600 only from the writer.
  ASSERT_TRUE(UpdateConfigAt(SystemFileSystem(), path, kFullConfig, FileOwner{0, 80}));
  struct stat info = StatOf(path);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 80u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Without one the file is the writer's.
  ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
  ASSERT_TRUE(UpdateConfigAt(SystemFileSystem(), path, kFullConfig));
  info = StatOf(path);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_gid, ::getegid());
}

// Renaming a new file onto the link's own path would replace the link and leave the target
// untouched. The writer must therefore resolve the link and create its temporary file beside the
// target; the listing of "real" checks that it is gone afterwards.
TEST_F(ConfigTest, UpdateFollowsASymbolicLink) {
  std::string real = dir_.Write("real/zarvo.conf", "old");
  std::string link = dir_.Join("zarvo.conf");
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(UpdateConfigAt(SystemFileSystem(), link, kFullConfig));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(real), kFullConfigText);
  EXPECT_EQ(DirectoryNames(dir_.Join("real")), std::vector<std::string>{"zarvo.conf"});
}

TEST_F(ConfigTest, UpdateFailuresLeaveTheOldFileAndNoLeftovers) {
  // The path is a directory: the final rename fails after the temporary file
  // was written.
  std::string busy = dir_.Join("busy/zarvo.conf");
  // The entry inside makes zarvo.conf a non-empty directory, onto which a regular file cannot be
  // renamed.
  dir_.Write("busy/zarvo.conf/inside", "x");
  auto status = UpdateConfigAt(SystemFileSystem(), busy, kFullConfig);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("Unable to write config file: rename "));
  EXPECT_TRUE(status.error().Message().ends_with(busy + ": is a directory"))
      << status.error().Message();
  EXPECT_EQ(DirectoryNames(dir_.Join("busy")), std::vector<std::string>{"zarvo.conf"});

  // No directory to put the file in.
  status = UpdateConfigAt(SystemFileSystem(), dir_.Join("missing/zarvo.conf"), kFullConfig);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("Unable to write config file: open "));
  EXPECT_TRUE(status.error().Message().ends_with(": no such file or directory"));

  // A record that cannot be encoded.
  std::string path = WriteConfig("old");
  Config unencodable;
  // Encoding fails before any file is opened, so the message speaks of marshalling instead of
  // writing and the old content stays.
  unencodable.AgentKey = "\xff";
  status = UpdateConfigAt(SystemFileSystem(), path, unencodable);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "Unable to marshal config: json: AGENT_KEY is not valid UTF-8 text");
  EXPECT_EQ(ReadWholeFile(path), "old");
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFileByteForByte) {
  // The file-size limit makes the write of the new content fail part-way.
  const std::string old_content = kFullConfigText;
  std::string path = WriteConfig(old_content, 0644);
  Config big = kFullConfig;
  big.OwnerEmail = std::string(64 * 1024, 'x');
  // The limit is set in a child because it applies to the whole process, and an unprivileged
  // process cannot raise a lowered hard limit again. By default SIGXFSZ would kill the child; with
  // the signal ignored, the write that crosses 4096 bytes fails with EFBIG, which gives "file too
  // large". The 64 KiB owner email makes sure that the limit is crossed.
  std::string failure = RunInChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      .rlim_cur = 4096, .rlim_max = 4096
    };
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit failed");
    auto status = UpdateConfigAt(SystemFileSystem(), path, big);
    CHILD_CHECK(!status, "the write succeeded despite the size limit");
    CHILD_CHECK(status.error().Message().find(": file too large") != std::string::npos,
                "unexpected error: " + status.error().Message());
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ReadWholeFile(path), old_content);
  // The old mode 0644 is further evidence that the file was not replaced, since a successful
  // update leaves 0600.
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
  EXPECT_EQ(DirectoryNames(dir_.path()), std::vector<std::string>{"zarvo.conf"});
}

// A full disk, a read-only mount and failing syncs or renames, as the file
// system reports them: the old file stays byte for byte, no temporary file
// is left, and the error names the call and the temporary file as the
// fixed-path scenarios expect.
struct StorageFault {
  const char* name;
  zarvo::testing::FaultyFileSystem::Faults faults;
  const char* error;  // after "Unable to write config file: "; <temp> and <dir> stand in
};

// Adds one StorageFault per instance to the ConfigTest fixture, and turns that fault's error
// template into a pattern for the full message.
class ConfigStorageFaultTest : public ConfigTest,
                               public ::testing::WithParamInterface<StorageFault> {
 protected:
  // The message with the stand-ins replaced by what they match.
  std::regex Expected(const std::string& prefix) {
    // The directory is resolved first, because error messages name the path after links are
    // followed and the temporary directory may itself be reached through one.
    const std::string dir = std::filesystem::canonical(dir_.path()).string();
    // The path is quoted so that its dots and other special characters match literally. In the
    // replacement, "$&" stands for the matched character and the backslash before it is plain
    // text.
    const std::string quoted_dir =
        std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    std::string pattern = std::string("Unable to write config file: ") + GetParam().error;
    pattern = std::regex_replace(pattern, std::regex(R"([.()])"), R"(\$&)");
    // The temporary file is a hidden one beside the target: a dot, the file name, another dot and
    // six letters or digits, such as .zarvo.conf.aB3x9Z. The last part varies from run to run,
    // hence a pattern and not a fixed text.
    pattern = std::regex_replace(pattern, std::regex("<temp>"),
                                 quoted_dir + R"(/\.zarvo\.conf\.[A-Za-z0-9]{6})");
    pattern = std::regex_replace(pattern, std::regex("<dir>"), quoted_dir);
    return std::regex(std::string(prefix) + pattern);
  }
};

TEST_P(ConfigStorageFaultTest, OldFileStaysAndNoTemporaryFileIsLeft) {
  const std::string old_content = kFullConfigText;
  std::string path = WriteConfig(old_content, 0644);
  zarvo::testing::FaultyFileSystem files;
  files.faults = GetParam().faults;
  Config big = kFullConfig;
  // At 32 KiB the record is well above the 4096 given as write_room in one of the faults, so that
  // much room cannot hold it.
  big.OwnerEmail = std::string(32 * 1024, 'x');
  auto status = UpdateConfigAt(files, path, big);
  ASSERT_FALSE(status);
  EXPECT_TRUE(std::regex_match(status.error().Message(), Expected(""))) << status.error().Message();
  EXPECT_EQ(ReadWholeFile(path), old_content);
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
  EXPECT_EQ(DirectoryNames(dir_.path()), std::vector<std::string>{"zarvo.conf"});

  // Through an update from a code, whose reading needs a root-owned file.
  if (!RunningAsRoot()) return;
  WriteConfig(old_content, 0600);
  // The same fault reached through the update path: the large key plays the part of the large
  // email, and the expected message gains the prefix that ApplyConfigUpdateAt adds. The file must
  // first pass the reader, which is why other users stop before this point.
  status =
      ApplyConfigUpdateAt(files, path, std::string(32 * 1024, 'k'), "new@example.com", regions::kUS,
                          logger_, [] { return std::chrono::system_clock::now(); });
  ASSERT_FALSE(status);
  EXPECT_TRUE(std::regex_match(status.error().Message(), Expected("failed to write config: ")))
      << status.error().Message();
  EXPECT_EQ(ReadWholeFile(path), old_content);
  EXPECT_EQ(DirectoryNames(dir_.path()), std::vector<std::string>{"zarvo.conf"});
}

// Pairs each faulty call with the errno it reports and the message that must result. Failures of
// open, write and sync name the temporary file alone, while a failed rename names source and
// destination. The name becomes part of the gtest test name, so it has to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigStorageFaultTest,
    ::testing::Values(
        StorageFault{"disk_full", {.write_errno = ENOSPC}, "write <temp>: no space left on device"},
        StorageFault{"disk_full_mid_file",
                     {.write_errno = ENOSPC, .write_room = 4096},
                     "write <temp>: no space left on device"},
        StorageFault{"read_only", {.create_errno = EROFS}, "open <temp>: read-only file system"},
        StorageFault{"sync_fails", {.fsync_errno = EIO}, "sync <temp>: input/output error"},
        StorageFault{"rename_fails",
                     {.rename_errno = EXDEV},
                     "rename <temp> <dir>/zarvo.conf: invalid cross-device link"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real env's configuration is /etc/zarvo.conf; run its reader and the
// writers on its place in a private mount namespace with a small tmpfs over
// /etc.
TEST(ConfigFixedPathTest, TheRealEnvsConfigurationIsEtcZarvoConfAndSurvivesAFullDisk) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  std::string failure = RunInChild(
      []() -> std::string {
        // Hides the real /etc behind an empty 64 KiB file system. This is harmless only because
        // RunInChild was asked for private mounts; both the fixed path and the full disk can then
        // be tried for real.
        CHILD_CHECK(::mount("tmpfs", "/etc", "tmpfs", 0, "size=64k,mode=0755") == 0,
                    "mount tmpfs: " + ErrnoText(errno));
        SystemEnv env(SystemEnv::Makers{});
        const std::string& path = env.Places().config_file;
        CHILD_CHECK(path == "/etc/zarvo.conf", "unexpected path " + path);

        ConfigResult missing = env.ReadConfig(nullptr);
        CHILD_CHECK(missing.path == "/etc/zarvo.conf", "path " + missing.path);
        CHILD_CHECK(missing.error && missing.error->Message() == "/etc/zarvo.conf not found",
                    "expected not found");

        // This write must come before the disk is filled: it proves that the fixed path works and
        // leaves the old file that the failing update has to preserve.
        CHILD_CHECK(UpdateConfigAt(env.Files(), path, kFullConfig), "first write failed");
        CHILD_CHECK(ReadWholeFile("/etc/zarvo.conf") == kFullConfigText, "content differs");
        ConfigResult read = env.ReadConfig(nullptr);
        CHILD_CHECK(!read.error && read.config == kFullConfig, "read back differs");

        // Fill the file system, then ask for a larger file.
        {
          // Writes 4096-byte blocks until the stream reports failure, which happens once the tmpfs
          // has no room left. The enclosing scope closes the file before the update starts. The
          // update's 32 KiB key then cannot fit, because the old file has to stay until the new
          // one is complete.
          std::ofstream filler("/etc/filler", std::ios::binary);
          std::string block(4096, 'f');
          while (filler.write(block.data(), block.size())) {
          }
        }
        auto status =
            ApplyConfigUpdateAt(env.Files(), path, std::string(32 * 1024, 'k'), "new@example.com",
                                regions::kUS, nullptr, [&env] { return env.Now(); });
        CHILD_CHECK(!status, "update on a full disk succeeded");
        // The path ending in "/etc/." is the beginning of the temporary file's hidden name, so
        // this checks that the write to that file failed and not an access to zarvo.conf itself.
        CHILD_CHECK(status.error().Message().starts_with(
                        "failed to write config: Unable to write config file: write /etc/."),
                    "unexpected error: " + status.error().Message());
        CHILD_CHECK(status.error().Message().ends_with(": no space left on device"),
                    "unexpected error: " + status.error().Message());
        CHILD_CHECK(ReadWholeFile("/etc/zarvo.conf") == kFullConfigText, "old file changed");
        // The vector stands in parentheses because the preprocessor would otherwise take the comma
        // inside its braces as a separator between macro arguments.
        CHILD_CHECK(DirectoryNames("/etc") == (std::vector<std::string>{"filler", "zarvo.conf"}),
                    "temporary file left behind");
        return "";
      },
      /*private_mounts=*/true);
  // Comparing with the empty string, instead of testing for success, makes gtest print the child's
  // reason.
  EXPECT_EQ(failure, "");
}

// --- updating from a code --------------------------------------------------

class ApplyConfigUpdateTest : public ConfigTest {
 protected:
  // 2023-11-14T22:13:20.789Z
  Clock clock_ = [] { return std::chrono::system_clock::time_point(1700000000789ms); };
};

// An update replaces key, email and region, keeps HIDDEN and NEEDS_OWNER from the existing file,
// and sets the nonce from the clock. The nonce is in milliseconds but cut to whole seconds:
// 1700000000789 becomes 1700000000000. The old nonce of 5 is not kept, and the mode goes from 0644
// to 0600.
TEST_F(ApplyConfigUpdateTest, ReplacesThreeFieldsKeepsFlagsAndSetsNonce) {
  SKIP_UNLESS_ROOT();
  std::string path =
      WriteConfig(R"({"AGENT_KEY":"old","HIDDEN":true,"NEEDS_OWNER":false,"OWNER_EMAIL":"o",)"
                  R"("ACTIVATION_REQUESTED_NONCE":5})",
                  0644);
  auto status = ApplyConfigUpdateAt(SystemFileSystem(), path, "new-key", "new@example.com",
                                    regions::kAUS, logger_, clock_);
  ASSERT_TRUE(status) << status.error().Message();

  ConfigResult read = GetConfigAt(path, nullptr);
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.config, (Config{.ActivationRequestedNonce = 1700000000000,
                                 .AgentKey = "new-key",
                                 .Hidden = true,
                                 .NeedsOwner = false,
                                 .OwnerEmail = "new@example.com",
                                 .Region = regions::kAUS}));
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0600u);

  std::vector<std::string> messages;
  for (const auto& line : LogLines()) messages.push_back(line["msg"]);
  // The exact sequence shows that the read takes place inside the update, between its first and
  // last message.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Updating config file", "Reading config file",
                                      "Read config file " + path, "Updated config file"}));
  // The new key must not appear in any log line.
  EXPECT_EQ(log_.str().find("new-key"), std::string::npos);
}

// Calls `swap` once, when the reader has vetted the file and says so.
class SwapAfterVetting : public Logger {
 public:
  explicit SwapAfterVetting(std::function<void()> swap) : swap_(std::move(swap)) {}
  void Error(const std::optional<zarvo::Error>&, std::initializer_list<LogValue>,
             std::source_location) override {}
  void ErrorString(std::string_view, std::initializer_list<LogValue>,
                   std::source_location) override {}
  void Log(std::initializer_list<LogValue> pairs, std::source_location) override {
    for (const auto& pair : pairs) {
      // The trailing space in effect selects the message: "Reading config file" is logged before
      // the checks and does not match, while "Read config file" is logged after them. That places
      // the swap between the reader's vetting and the write.
      if (swap_ && pair.KeyText().starts_with("Read config file")) {
        // std::exchange empties swap_ before the callback runs, so a later matching message, even
        // one logged during the callback, cannot start it a second time.
        std::exchange(swap_, nullptr)();
      }
    }
  }

 private:
  std::function<void()> swap_;
};

// The new file must get the owner that was seen while vetting, 0:80, and not that of whatever lies
// at the path when the write begins. Looking the owner up again by path would find 1000:1000 and
// give the new key to that user.
TEST_F(ApplyConfigUpdateTest, KeepsTheOwnerOfTheVettedFileWhenAnotherIsSwappedIn) {
  SKIP_UNLESS_ROOT();
  // The configuration path links into a directory that a user controls; the
  // user puts a file of their own there once the root-owned one was vetted.
  std::string real = dir_.Write("user/zarvo.conf", kFullConfigText, 0600);
  ASSERT_EQ(::chown(real.c_str(), 0, 80), 0);
  std::string link = dir_.Join("zarvo.conf");
  std::filesystem::create_symlink(real, link);
  auto swapper = std::make_shared<SwapAfterVetting>([&] {
    std::string theirs = dir_.Write("user/theirs", "mine", 0600);
    ASSERT_EQ(::chown(theirs.c_str(), 1000, 1000), 0);
    // rename puts the other file in place in one step, so there is no moment at which the path is
    // missing.
    ASSERT_EQ(::rename(theirs.c_str(), real.c_str()), 0);
  });
  auto status = ApplyConfigUpdateAt(SystemFileSystem(), link, "new-key", "e@example.com",
                                    regions::kEU, swapper, clock_);
  ASSERT_TRUE(status) << status.error().Message();
  struct stat info = StatOf(real);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 80u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The update still succeeds and replaces the swapped-in file, so the new key ends up in a
  // root-owned file with mode 0600.
  EXPECT_NE(ReadWholeFile(real).find("new-key"), std::string::npos);
}

// Demands that the writer stay with the directory in which the vetted file was found instead of
// resolving the path again. In the first case that directory keeps its name; in the second it is
// renamed to "moved", and the write has to follow it there.
TEST_F(ApplyConfigUpdateTest, WritesWhereTheVettedFileLiesWhateverThePathNamesAfterwards) {
  SKIP_UNLESS_ROOT();
  // The configuration path links to the vetted file; once it was vetted,
  // someone who can change the link, or the directory the file is in,
  // makes the path name a file of their own elsewhere.
  struct Case {
    const char* name;
    const char* written;  // where the vetted file is after the swap
    std::function<void(const std::string& link)> swap;
  };
  const Case cases[] = {
      {"the link is pointed elsewhere", "vetted/zarvo.conf",
       [&](const std::string& link) {
         // A link cannot be retargeted in place, so a second one is created and renamed over the
         // first.
         std::filesystem::create_symlink(dir_.Join("theirs/zarvo.conf"), dir_.Join("new-link"));
         std::filesystem::rename(dir_.Join("new-link"), link);
       }},
      {"the directory is swapped for a link", "moved/zarvo.conf",
       [&](const std::string&) {
         // After these two steps the old path vetted/zarvo.conf leads into "theirs", so a writer
         // that had merely remembered the resolved path would still write to the wrong file.
         std::filesystem::rename(dir_.Join("vetted"), dir_.Join("moved"));
         std::filesystem::create_directory_symlink(dir_.Join("theirs"), dir_.Join("vetted"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same names, so leftovers of the first are cleared. After a swap "vetted"
    // can itself be a link; remove_all then deletes the link and not the directory it points to.
    for (const char* name : {"vetted", "moved", "theirs", "zarvo.conf"}) {
      std::filesystem::remove_all(dir_.Join(name));
    }
    std::string vetted = dir_.Write("vetted/zarvo.conf", kFullConfigText, 0600);
    ASSERT_EQ(::chown(vetted.c_str(), 0, 80), 0);
    std::string theirs = dir_.Write("theirs/zarvo.conf", "mine", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 1000, 1000), 0);
    std::string link = dir_.Join("zarvo.conf");
    std::filesystem::create_symlink(vetted, link);
    auto swapper = std::make_shared<SwapAfterVetting>([&] { c.swap(link); });
    auto status = ApplyConfigUpdateAt(SystemFileSystem(), link, "new-key", "e@example.com",
                                      regions::kEU, swapper, clock_);
    ASSERT_TRUE(status) << status.error().Message();
    std::string written = dir_.Join(c.written);
    EXPECT_NE(ReadWholeFile(written).find("new-key"), std::string::npos);
    EXPECT_EQ(StatOf(written).st_uid, 0u);
    EXPECT_EQ(StatOf(written).st_gid, 80u);
    // The other user's file must keep its content and owner, and the listing shows that no
    // temporary file was left beside it.
    EXPECT_EQ(ReadWholeFile(theirs), "mine");
    EXPECT_EQ(StatOf(theirs).st_uid, 1000u);
    EXPECT_EQ(DirectoryNames(dir_.Join("theirs")), std::vector<std::string>{"zarvo.conf"});
  }
}

// Runs for any user, because a missing file is reported before ownership matters. An update only
// changes an existing configuration, so a failed one must not create the file. The reader's error
// stays available through Unwrap under the added prefix.
TEST_F(ApplyConfigUpdateTest, NeedsAFileThatPassesTheChecks) {
  std::string path = dir_.Join("zarvo.conf");
  auto status =
      ApplyConfigUpdateAt(SystemFileSystem(), path, "k", "e", regions::kEU, logger_, clock_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "cannot read config: " + path + " not found");
  ASSERT_TRUE(status.error().Unwrap());
  EXPECT_EQ(status.error().Unwrap()->Message(), path + " not found");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ApplyConfigUpdateTest, WriteFailureIsWrappedAndChangesNothing) {
  SKIP_UNLESS_ROOT();
  std::string path = WriteConfig(kFullConfigText);
  // The update itself does not reject the region name; the encoder does, after the file was read.
  // The message therefore carries two prefixes, one from the update and one from the writer, and
  // the old content stays.
  auto status = ApplyConfigUpdateAt(SystemFileSystem(), path, "k", "e",
                                    regions::Region::Unchecked("xx"), logger_, clock_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "failed to write config: Unable to marshal config: invalid region: xx");
  EXPECT_EQ(ReadWholeFile(path), kFullConfigText);
}

// Each case leaves out one of key, email and region, and each must be refused with the same
// message. A default-constructed Region counts as missing. The empty log proves that the check
// precedes the read, so the refusals can be tested without root.
TEST_F(ApplyConfigUpdateTest, RegistrationCodeConfigNeedsAllThreeValues) {
  std::string path = WriteConfig(kFullConfigText);
  struct Case {
    const char* key;
    const char* email;
    regions::Region region;
  } cases[] = {
      {"", "e", regions::kEU},
      {"k", "", regions::kEU},
      {"k", "e", regions::Region()},
  };
  for (const auto& c : cases) {
    auto status = ApplyRegistrationCodeConfigAt(SystemFileSystem(), path, c.key, c.email, c.region,
                                                logger_, clock_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "invalid decoded config");
  }
  EXPECT_EQ(ReadWholeFile(path), kFullConfigText);
  EXPECT_EQ(log_.str(), "");  // refused before anything was read

  if (!RunningAsRoot()) return;
  ASSERT_TRUE(ApplyRegistrationCodeConfigAt(SystemFileSystem(), path, "k2", "e2", regions::kUS,
                                            logger_, clock_));
  EXPECT_EQ(GetConfigAt(path, nullptr).config.AgentKey, "k2");
}

// --- configuration codes and registration keys -----------------------------

TEST(DecodeRegistrationCodeConfigTest, DecodesAValidCode) {
  // The unknown EXTRA key is ignored, so a code may carry more than this decoder knows.
  auto decoded = DecodeRegistrationCodeConfig(
      Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"a@b.c","REGION":"aus","EXTRA":1})"));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->AgentKey, "k");
  EXPECT_EQ(decoded->OwnerEmail, "a@b.c");
  EXPECT_EQ(decoded->Region, regions::kAUS);
}

// Covers the three stages in order: Base64, JSON, then required fields. "not base64!" breaks at
// byte 3, the space. Fields are checked in the order key, email, region, so a code holding only an
// email reports AgentKey. A null or empty REGION counts as missing, while an unknown name such as
// "xx" already fails in the JSON stage.
TEST(DecodeRegistrationCodeConfigTest, Failures) {
  struct Case {
    std::string code;
    std::string message;
  } cases[] = {
      {"not base64!", "failed to base64-decode config code: illegal base64 data at input byte 3"},
      {Base64("{"), "failed to json-decode config code: parse error"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":"xx"})"),
       "failed to json-decode config code: invalid region: xx"},
      {Base64(R"({"AGENT_KEY":1,"OWNER_EMAIL":"e","REGION":"eu"})"),
       "failed to json-decode config code: json: cannot decode number into AGENT_KEY of type "
       "string"},
      {Base64(R"({"OWNER_EMAIL":"e"})"), "missing AgentKey"},
      {Base64(R"({"AGENT_KEY":"k","REGION":"eu"})"), "missing OwnerEmail"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e"})"), "missing Region"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":null})"), "missing Region"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":""})"), "missing Region"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeRegistrationCodeConfig(c.code);
    ASSERT_FALSE(decoded) << c.code;
    EXPECT_TRUE(decoded.error().Message().starts_with(c.message)) << decoded.error().Message();
  }
  auto invalid =
      DecodeRegistrationCodeConfig(Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":"xx"})"));
  // The region error must also be reachable as an object, not just as text inside the message.
  ASSERT_TRUE(invalid.error().Unwrap());
  EXPECT_EQ(invalid.error().Unwrap()->Message(), "invalid region: xx");
}

// Uses lower-case names, while the failure cases below use upper case; the decoder accepts both.
TEST(DecodeRegistrationKeyTest, DecodesAValidKey) {
  auto decoded =
      DecodeRegistrationKey(Base64(R"({"agent_key":"k","owner_email":"a@b.c","region":"eu"})"));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->agent_key, "k");
  EXPECT_EQ(decoded->owner_email, "a@b.c");
  EXPECT_EQ(decoded->region, regions::kEU);
}

// Unlike in the configuration code, an unknown region here gets a message of its own, separate
// from the JSON failure, and is reported after the checks for missing fields. "QQ" consists of
// valid characters but lacks its "==" padding, so the error points at byte 2, the end of the
// input.
TEST(DecodeRegistrationKeyTest, Failures) {
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {"QQ", "failed to base64 decode registration key: illegal base64 data at input byte 2"},
      {Base64(R"({"AGENT_KEY":"secret-key)"),
       "failed to unmarshal registration key json: parse error"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":1})"),
       "failed to unmarshal registration key json: json: cannot decode number into REGION of "
       "type string"},
      {Base64(R"({"OWNER_EMAIL":"e","REGION":"eu"})"), "missing AGENT_KEY in registration key"},
      {Base64(R"({"AGENT_KEY":"k"})"), "missing OWNER_EMAIL in registration key"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e"})"), "missing REGION in registration key"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":"xx"})"),
       "invalid region in registration key: invalid region: xx"},
      {Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":"EU"})"),
       "invalid region in registration key: invalid region: EU"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeRegistrationKey(c.key);
    ASSERT_FALSE(decoded) << c.key;
    EXPECT_TRUE(decoded.error().Message().starts_with(c.message)) << decoded.error().Message();
    // Matters for the second case, whose JSON breaks off inside the key's value: the error must
    // not quote the input.
    EXPECT_EQ(decoded.error().Message().find("secret-key"), std::string::npos);
  }
  auto invalid =
      DecodeRegistrationKey(Base64(R"({"AGENT_KEY":"k","OWNER_EMAIL":"e","REGION":"xx"})"));
  ASSERT_TRUE(invalid.error().Unwrap());
  EXPECT_EQ(invalid.error().Unwrap()->Message(), "invalid region: xx");
}

}  // namespace
}  // namespace zarvo::helpers
