// The tables this extension offers, in the order they are registered.
#pragma once

#include <vector>

#include "extension/screenlock/screenlock.h"
#include "extension/server/table_plugin.h"
#include "extension/sshtables/ssh_users.h"
#include "extension/tables_client.h"

namespace zarvo::extension {

// The client serves zarvo_ssh_users' queries and must outlive the plugins.
std::vector<TablePlugin> allPlugins(TablesClient& client);

// The same tables over the given generators of zarvo_ssh_users and
// zarvo_macos_screenlock (allPlugins: ZarvoSSHUsersGenerateFactory over the
// client, MacosScreenlockGenerate).
std::vector<TablePlugin> allPluginsWith(RowGenerator ssh_users_rows, RowGenerator screenlock_rows);

}  // namespace zarvo::extension
