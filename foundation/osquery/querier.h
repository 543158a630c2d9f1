// What the agent asks of the osquery daemon: SQL and its answers. The daemon
// client (daemon_client.h) is the real one; tests answer from a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/osquery/row.h"

namespace zarvo::osquery {

struct ExtensionStatus {
  int32_t code = 0;
  std::string message;
  int64_t uuid = 0;
};

struct QueryResponse {
  // Empty when the daemon's answer carried no status at all.
  std::optional<ExtensionStatus> status;
  std::vector<Row> rows;
};

// Whom the daemon's socket, and the process serving it, must belong to
// before its answers are believed.
enum class SocketTrust { kRootOnly, kAnyOwner };

class Querier {
 public:
  virtual ~Querier() = default;

  // The daemon's answer as it came; fails only on transport errors
  // ("transport error in query: <cause>").
  virtual Result<QueryResponse> QueryRaw(std::string_view sql) = 0;

  // The rows of a successful answer; a non-zero status fails with
  // "query returned error: <message>", a missing one with
  // "query returned nil status".
  Result<std::vector<Row>> Query(std::string_view sql) {
    auto response = QueryRaw(sql);
    if (!response) return Fail(response.error());
    if (!response->status) return Fail(Error::New("query returned nil status"));
    if (response->status->code != 0) {
      return Fail(Error::New("query returned error: " + response->status->message));
    }
    return std::move(response->rows);
  }

  // Ends the connection; later calls fail.
  virtual void Close() = 0;
};

}  // namespace zarvo::osquery
