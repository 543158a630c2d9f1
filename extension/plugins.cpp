/*
 * Builds the list of tables, pairing each name and its typed columns with the generator that
 * yields its rows.
 */
#include "extension/plugins.h"

#include "extension/extensionhealth/extensionhealth.h"

namespace zarvo::extension {

std::vector<TablePlugin> allPlugins(TablesClient& client) {
  return allPluginsWith(sshtables::ZarvoSSHUsersGenerateFactory(client),
                        screenlock::MacosScreenlockGenerate);
}

// Column names must match the keys of the generated rows: for zarvo_macos_screenlock, enabled and
// grace_period come from the JSON answer and uid is added afterwards, as text.
std::vector<TablePlugin> allPluginsWith(RowGenerator ssh_users_rows, RowGenerator screenlock_rows) {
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
       std::move(ssh_users_rows)},
      {"zarvo_macos_screenlock",
       {{"enabled", "INTEGER"}, {"grace_period", "INTEGER"}, {"uid", "TEXT"}},
       std::move(screenlock_rows)},
  };
}

}  // namespace zarvo::extension
