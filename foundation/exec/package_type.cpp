/*
 * Decides between "deb" and "rpm" from the answers of a PackageTypeProbe. The tools found on PATH
 * settle it when just one is present; when both are, marker files are tried, and lsb_release is
 * run only if those say nothing. RealPackageTypeProbe ties these questions to the live system.
 */
#include "foundation/exec/package_type.h"

#include "foundation/exec/vetting.h"
#include "foundation/files/files.h"

namespace zarvo::helpers {

PackageTypeProbe RealPackageTypeProbe() {
  PackageTypeProbe probe;
  probe.on_path = [](std::string_view program) {
    auto found = LookPath(program);
    // A result that is not an absolute path counts as not found.
    return found.has_value() && found->starts_with('/');
  };
  probe.file_exists = [](const std::string& path) { return FileExists(path); };
  probe.lsb_release = [](bool& refused) -> Result<std::string> {
    auto command = CmdCheckExec("lsb_release", {"-d"});
    if (!command) {
      // Both a refusal and a failed run come back as errors; this flag lets DetectPackageType tell
      // them apart.
      refused = true;
      return Fail(command.error());
    }
    return command->Output();
  };
  return probe;
}

Result<std::string> DetectPackageType(const PackageTypeProbe& probe) {
  bool has_rpm = probe.on_path("rpm");
  bool has_dpkg = probe.on_path("dpkg");
  if (has_dpkg && !has_rpm) return std::string("deb");
  if (has_rpm && !has_dpkg) return std::string("rpm");
  if (!has_rpm && !has_dpkg) return Fail(Error::New("no supported package manager installed"));

  // The Debian marker is tested first, so it wins on a machine that has both kinds.
  if (probe.file_exists("/etc/debian_version")) return std::string("deb");
  for (const char* marker : {"/etc/redhat-release", "/etc/system-release", "/etc/Eos-release"}) {
    if (probe.file_exists(marker)) return std::string("rpm");
  }

  bool refused = false;
  auto description = probe.lsb_release(refused);
  if (!description) {
    if (refused) return Fail(Error::New("lsb_release could not be executed"));
    return Fail(Error::New("failed to detect package type"));
  }
  const std::string& text = *description;
  // The search is case-sensitive: "debian" matches no word and ends in the last error.
  for (const char* word : {"Ubuntu", "Debian"}) {
    if (text.find(word) != std::string::npos) return std::string("deb");
  }
  for (const char* word : {"RedHat", "CentOS", "Amazon", "Arista"}) {
    if (text.find(word) != std::string::npos) return std::string("rpm");
  }
  return Fail(Error::New("failed to detect package type"));
}

}  // namespace zarvo::helpers
