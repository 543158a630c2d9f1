// The tables this extension offers, in the order they are registered.
#pragma once

#include <vector>

#include "extension/server/table_plugin.h"
#include "extension/tables_client.h"

namespace zarvo::extension {

// The client serves zarvo_ssh_users' queries and must outlive the plugins.
std::vector<TablePlugin> allPlugins(TablesClient& client);

}  // namespace zarvo::extension
