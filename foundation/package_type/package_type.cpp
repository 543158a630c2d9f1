/*
 * Decides between "deb" and "rpm" in steps that stop at the first answer, so a program is run only
 * when both package managers are on PATH and no release file exists.
 */
#include "foundation/package_type/package_type.h"

namespace zarvo::helpers {

Result<std::string> DetectPackageType(Env& env, const CommandMaker& make_command) {
  bool has_rpm = env.OnPath("rpm");
  bool has_dpkg = env.OnPath("dpkg");
  if (has_dpkg && !has_rpm) return std::string("deb");
  if (has_rpm && !has_dpkg) return std::string("rpm");
  if (!has_rpm && !has_dpkg) return Fail(Error::New("no supported package manager installed"));

  FileSystem& files = env.Files();
  // Checked first, so this file wins even if an rpm marker exists too.
  if (files.Exists("/etc/debian_version")) return std::string("deb");
  for (const char* marker : {"/etc/redhat-release", "/etc/system-release", "/etc/Eos-release"}) {
    if (files.Exists(marker)) return std::string("rpm");
  }

  auto command = make_command(Context::Background(), "lsb_release", {"-d"});
  // The cause is dropped, and callers see only this fixed text.
  if (!command) return Fail(Error::New("lsb_release could not be executed"));
  auto description = env.CommandOutput(*command);
  if (!description) return Fail(Error::New("failed to detect package type"));
  const std::string& text = *description;
  // Matching is case-sensitive: "Ubuntu 22.04" gives "deb", while "debian" matches nothing.
  for (const char* word : {"Ubuntu", "Debian"}) {
    if (text.find(word) != std::string::npos) return std::string("deb");
  }
  for (const char* word : {"RedHat", "CentOS", "Amazon", "Arista"}) {
    if (text.find(word) != std::string::npos) return std::string("rpm");
  }
  return Fail(Error::New("failed to detect package type"));
}

}  // namespace zarvo::helpers
