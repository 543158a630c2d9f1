/*
 * Checks which executables pass vetting and which path a command ends up with, using programs
 * written into temporary directories and a PATH replaced by ScopedPath. The fixture VettingTest
 * makes its own allowed directory and sets owners and modes, which needs root, so its tests are
 * skipped otherwise. The other tests use the fixed allowed places with the system's own shell, or
 * UncheckedCommand. Both PATH and the working directory belong to the whole process, so tests that
 * change them cannot run side by side in threads.
 */
#include "foundation/exec/vetting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace zarvo::helpers {
namespace {

using zarvo::testing::TempDir;

// PATH for the duration of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
    // after the change.
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class VettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so the chown calls in Program are not reached
    // without root.
    if (!zarvo::testing::RunningAsRoot()) GTEST_SKIP() << "ownership checks need root";
    bin_ = dir_.Join("usr/bin");
    std::filesystem::create_directories(bin_);
    // Allowed places are compared as plain text prefixes. The final "/" keeps a sibling such as
    // "usr/bin2/x" from matching "usr/bin".
    allowed_ = {bin_ + "/"};
  }
  std::string Program(const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    std::string path = dir_.Write("usr/bin/" + name, "#!/bin/sh\necho ran \"$@\"\n", mode);
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    // The mode is set again after writing because a mode given at creation is cut by the umask:
    // 0775 under 022 would become 0755, and the case for group writing would test nothing.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // The view points into allowed_, so it is valid as long as the fixture lives and the vector is
  // not changed.
  std::vector<std::string_view> Allowed() const { return {allowed_[0]}; }

  TempDir dir_;
  std::string bin_;
  std::vector<std::string> allowed_;
};

TEST_F(VettingTest, TableOfOwnershipAndModes) {
  // The group comes before the user here, while Program takes the user first; the call below names
  // each field, so the order matters only when adding rows.
  struct Case {
    const char* name;
    mode_t mode;
    gid_t gid;
    uid_t uid;
    const char* refusal;  // nullptr = accepted
  };
  // Each refused row differs from the accepted first one in a single property. The group counts as
  // well: 80 is accepted, 20 gets the same refusal as a foreign owner. Ownership is checked before
  // the mode, so a row that broke both rules would report the owner.
  const Case cases[] = {
      {"systemctl", 0755, 0, 0, nullptr},
      {"grouped", 0755, 80, 0, nullptr},
      {"groupwritable", 0775, 0, 0, "file is writable by non-root"},
      {"otherwritable", 0757, 0, 0, "file is writable by non-root"},
      {"staffgroup", 0755, 20, 0, "file isn't owned by root"},
      {"userowned", 0755, 0, 1000, "file isn't owned by root"},
  };
  ScopedPath path(bin_);
  for (const Case& c : cases) {
    std::string program = Program(c.name, c.mode, c.uid, c.gid);
    auto vetted = checkExecPermissions(c.name, Allowed());
    if (c.refusal == nullptr) {
      ASSERT_TRUE(vetted) << c.name << ": " << vetted.error().Message();
      EXPECT_EQ(*vetted, program);
    } else {
      ASSERT_FALSE(vetted) << c.name;
      EXPECT_EQ(vetted.error().Message(), c.refusal) << c.name;
    }
  }
}

TEST_F(VettingTest, PathsOutsideTheAllowedPlacesAndLinksAreRefused) {
  // Nothing has to exist at this path: the prefix check comes first and refuses it before the file
  // is looked at.
  auto outside = checkExecPermissions("/opt/tool/bin/x", Allowed());
  EXPECT_EQ(outside.error().Message(), "path to executable not allowed: /opt/tool/bin/x");

  std::string target = Program("real", 0755);
  std::string link = bin_ + "/x";
  // The target would pass by itself. The refusal comes from the link's own mode bits, 0777,
  // because the last component is examined without following it.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(checkExecPermissions(link, Allowed()).error().Message(),
            "file is writable by non-root");
}

TEST_F(VettingTest, TheFirstMatchThatPassesIsTakenInPathOrder) {
  // A user's directory ahead of the vetted one, and one outside the allowed places.
  const std::string users = dir_.Join("home/user/bin");
  const std::string outside = dir_.Join("opt/bin");
  std::filesystem::create_directories(users);
  std::filesystem::create_directories(outside);
  auto place = [&](const std::string& dir, const std::string& name, mode_t mode, uid_t uid) {
    std::string path = dir + "/" + name;
    // Write takes a path relative to the temporary directory, so the directory's length plus one
    // for the "/" is cut off the front.
    dir_.Write(path.substr(dir_.path().size() + 1), "#!/bin/sh\n", mode);
    EXPECT_EQ(::chown(path.c_str(), uid, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // Allowed: the user's directory and bin_, so that the user's programs are
  // refused for their owner or mode, not for their place.
  const std::string users_place = users + "/";
  const std::vector<std::string_view> allowed = {allowed_[0], users_place};
  // Each name has a different obstacle ahead of its good copy in bin_: systemctl a foreign owner,
  // dpkg an open mode, rpm a place that is not allowed.
  place(users, "systemctl", 0755, 1000);
  place(users, "dpkg", 0777, 0);
  place(outside, "rpm", 0755, 0);
  const std::string systemctl = Program("systemctl", 0755);
  const std::string dpkg = Program("dpkg", 0755);
  const std::string rpm = Program("rpm", 0755);
  // Neither copy of tar passes, and for different reasons, so the message tells which of the two
  // refusals was reported.
  place(users, "tar", 0755, 1000);
  Program("tar", 0775);
  {
    // The same directory through a relative entry first: refused too.
    ScopedPath path(std::filesystem::relative(outside).string() + ":" + outside + ":" + users +
                    ":" + bin_);
    // For rpm the search meets the relative entry, then the same file by its absolute path outside
    // the allowed places, finds none in the user's directory, and takes the one in bin_.
    for (const auto& [name, want] :
         {std::pair{"systemctl", systemctl}, std::pair{"dpkg", dpkg}, std::pair{"rpm", rpm}}) {
      auto vetted = checkExecPermissions(name, allowed);
      ASSERT_TRUE(vetted) << name << ": " << vetted.error().Message();
      EXPECT_EQ(*vetted, want);
    }
    // None passes: the first match's refusal, as when it was the only one.
    auto none = checkExecPermissions("tar", allowed);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "file isn't owned by root");
  }
  // The unvetted command of the soft variants still runs the first match.
  ScopedPath path(users + ":" + bin_);
  // Only the path is read, and the command is never started. The lookup takes the first match
  // without checking its owner.
  EXPECT_EQ(UncheckedCommand("tar", {}).Path(), users + "/tar");
}

TEST_F(VettingTest, NotFoundAndRelativePathEntries) {
  ScopedPath empty(bin_);
  EXPECT_EQ(checkExecPermissions("nosuch", Allowed()).error().Message(),
            "exec: \"nosuch\": executable file not found in $PATH");
  Program("here", 0755);
  // The directory is the allowed one and the program in it is sound; writing the PATH entry as a
  // relative path is enough for a refusal. This guard ends before the one above, so the original
  // PATH is restored last.
  ScopedPath relative(std::filesystem::relative(bin_).string());
  EXPECT_NE(checkExecPermissions("here", Allowed()).error().Message().find("relative"),
            std::string::npos);
}

TEST(VettingFixedPlacesTest, CommandRunsTheVettedPathNotASecondSearch) {
  TempDir dir;
  dir.Write("dash", "#!/bin/sh\necho impostor\n", 0755);
  // The guard inside the lambda ends with it, so "/usr/bin" is the PATH only while the command is
  // vetted and built.
  auto command = [&] {
    ScopedPath path("/usr/bin");
    return CmdCheckExec("dash", {"-c", "echo vetted"});
  }();
  ASSERT_TRUE(command) << command.error().Message();
  EXPECT_EQ(command->Path(), "/usr/bin/dash");
  // A PATH that now leads elsewhere does not change what runs.
  ScopedPath other(dir.path());
  // A second search at start would now find the script in the temporary directory and print
  // "impostor".
  auto output = command->Output();
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(*output, "vetted\n");
}

TEST(VettingFixedPlacesTest, RefusesOutsideAndAcceptsSystemShell) {
  EXPECT_EQ(checkExecPermissions("/opt/tool/bin/x").error().Message(),
            "path to executable not allowed: /opt/tool/bin/x");
  // A path starting with "/" is vetted as given, without any search of PATH.
  auto command = CmdCheckExec("/usr/bin/dash", {"-c", "exit 0"});
  ASSERT_TRUE(command) << command.error().Message();
  EXPECT_TRUE(command->Run());
  // /bin/sh is a link on Debian: judged by itself, so refused.
  EXPECT_EQ(checkExecPermissions("/bin/sh").error().Message(), "file is writable by non-root");
}

TEST(VettingFixedPlacesTest, AllowedPlacesAsAPathValue) {
  // The order is that of the allowed places, each without its final "/" and joined by ":".
  EXPECT_EQ(AllowedExecPath(), "/usr/bin:/usr/sbin:/bin:/sbin:/var/zarvo");
}

TEST(UncheckedCommandTest, ResolvesThroughPathWhenPossible) {
  // Which directory holds sh depends on the machine's PATH, so only the last letter of the path is
  // compared.
  EXPECT_EQ(UncheckedCommand("sh", {}).Path().back(), 'h');
  // The lookup fails here, yet the refused command keeps the name it was given as its path.
  EXPECT_EQ(UncheckedCommand("/definitely/not/here", {}).Path(), "/definitely/not/here");
}

TEST(UncheckedCommandTest, NeverRunsAProgramOfTheWorkingDirectory) {
  TempDir dir;
  std::string marker = dir.Join("ran");
  // The program is executable and lies in the directory that becomes the working one, so a lookup
  // that accepted relative results would run it and leave the marker.
  dir.Write("work/rpm", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  std::filesystem::create_directories(dir.Join("empty"));
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Join("work"));
  struct Case {
    std::string name;
    std::string path_variable;
    std::string refusal;
  };
  // An empty PATH entry means the working directory: the value ending in "::" splits into the
  // empty directory and two such entries, and the first of these finds rpm. "./rpm" contains a "/"
  // and skips PATH; the lookup finds the file, and it is refused afterwards for not being
  // absolute.
  const Case cases[] = {
      {"rpm", dir.Join("empty"), "exec: \"rpm\": executable file not found in $PATH"},
      {"rpm", dir.Join("empty") + "::",
       "exec: \"rpm\": cannot run executable found relative to current directory"},
      {"rpm", ".", "exec: \"rpm\": cannot run executable found relative to current directory"},
      {"./rpm", dir.Join("empty"), "exec: \"./rpm\": path is not absolute"},
  };
  for (const Case& c : cases) {
    ScopedPath path(c.path_variable);
    // UncheckedCommand itself reports no error; the refusal is stored in the command and appears
    // only when it is run.
    auto status = UncheckedCommand(c.name, {}).Run();
    ASSERT_FALSE(status) << c.path_variable;
    EXPECT_EQ(status.error().Message(), c.refusal) << c.path_variable;
  }
  std::filesystem::current_path(old);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zarvo::helpers
