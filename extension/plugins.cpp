/*
 * Builds the list of table plugins, pairing each table's name and column types with the function
 * that generates its rows. allPlugins supplies the real query and command functions;
 * allPluginsWith puts whatever it is given inside the generators.
 */
#include "extension/plugins.h"

#include "extension/extensionhealth/extensionhealth.h"

namespace zarvo::extension {

std::vector<TablePlugin> allPlugins(TablesClient& client) {
  // The closure keeps a reference, not a copy, so later queries go through the caller's client.
  return allPluginsWith([&client](std::string_view sql) { return client.QueryRaw(sql); },
                        screenlock::RunSoftChecked);
}

std::vector<TablePlugin> allPluginsWith(sshtables::QueryFunc query, screenlock::CommandRunner run) {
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
       sshtables::ZarvoSSHUsersGenerateFactoryTestable(std::move(query))},
      {"zarvo_macos_screenlock",
       {{"enabled", "INTEGER"}, {"grace_period", "INTEGER"}, {"uid", "TEXT"}},
       [run = std::move(run)](const Context& context, const Constraints& constraints) {
         // The runner lives in the closure, so it stays valid after allPluginsWith returns.
         return screenlock::MacosScreenlockGenerateWith(context, constraints, run);
       }},
  };
}

}  // namespace zarvo::extension
