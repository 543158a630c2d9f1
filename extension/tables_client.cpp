/*
 * Runs the tables' queries over one osqueryd connection that is replaced when it is no longer
 * open. QueryRaw takes the slot, reopens if needed and sends the query with the slot still held.
 * Close takes the same slot, so it waits for a running query to end.
 */
#include "extension/tables_client.h"

#include <fmt/format.h>

namespace zarvo::extension {

Result<std::unique_ptr<TablesClient>> TablesClient::Open(const std::string& socket_path,
                                                         std::chrono::milliseconds timeout) {
  auto client = osquery::DaemonClient::Open(socket_path, timeout);
  if (!client) return Fail(client.error());
  return std::unique_ptr<TablesClient>(new TablesClient(socket_path, timeout, std::move(*client)));
}

Result<osquery::QueryResponse> TablesClient::QueryRaw(std::string_view sql) {
  std::unique_lock lock(slot_, std::defer_lock);
  if (!lock.try_lock_for(osquery::kCallSlotWait)) {
    return Fail(Error::Plain(
        fmt::format("timeout after {}", osquery::DurationText(osquery::kCallSlotWait))));
  }
  if (!client_ || !client_->IsOpen()) {
    auto reopened = osquery::DaemonClient::Open(socket_path_, timeout_);
    // client_ is assigned only after a successful open, so a failed attempt leaves the next query
    // free to try again.
    if (!reopened) return Fail(reopened.error());
    client_ = std::move(*reopened);
  }
  return client_->QueryRaw(sql);
}

void TablesClient::Close() {
  std::lock_guard lock(slot_);
  if (client_) client_->Close();
}

}  // namespace zarvo::extension
