#include "extension/plugins.h"

#include "extension/extensionhealth/extensionhealth.h"
#include "extension/screenlock/screenlock.h"
#include "extension/sshtables/ssh_users.h"

namespace zarvo::extension {

std::vector<TablePlugin> allPlugins(TablesClient& client) {
  return {
      {"zarvo_version_info",
       {{"commit", "TEXT"}, {"version", "TEXT"}, {"environment", "TEXT"}, {"build_os", "TEXT"}},
       extensionhealth::Generate},
      {"zarvo_ssh_users",
       {{"path", "TEXT"},
        {"uid", "BIGINT"},
        {"encrypted", "INTEGER"},
        {"key_type", "TEXT"},
        {"sha256_fingerprint", "TEXT"},
        {"comment", "TEXT"},
        {"error", "TEXT"}},
       sshtables::ZarvoSSHUsersGenerateFactory(client)},
      {"zarvo_macos_screenlock",
       {{"enabled", "INTEGER"}, {"grace_period", "INTEGER"}, {"uid", "TEXT"}},
       screenlock::MacosScreenlockGenerate},
  };
}

}  // namespace zarvo::extension
