// The tables' own client to osqueryd. A transport failure (a slow answer
// included) closes a daemon client for good; this one then opens a fresh
// connection for the next query, so that one slow query does not break the
// table for the rest of the process's life.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/osquery/daemon_client.h"
#include "foundation/sync/bounded_mutex.h"

namespace zarvo::extension {

class TablesClient {
 public:
  // Opens the first connection (waiting up to `timeout` for the socket).
  static Result<std::unique_ptr<TablesClient>> Open(const std::string& socket_path,
                                                    std::chrono::milliseconds timeout);

  // One query at a time: a caller that cannot start within 200 ms fails
  // with "timeout after 200ms".
  Result<osquery::QueryResponse> QueryRaw(std::string_view sql);

  void Close();

 private:
  TablesClient(std::string socket_path, std::chrono::milliseconds timeout,
               std::unique_ptr<osquery::DaemonClient> client)
      : socket_path_(std::move(socket_path)), timeout_(timeout), client_(std::move(client)) {}

  const std::string socket_path_;
  const std::chrono::milliseconds timeout_;
  BoundedMutex slot_;
  std::unique_ptr<osquery::DaemonClient> client_;
};

}  // namespace zarvo::extension
