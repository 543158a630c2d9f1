// The inventory listings of `zarvo-cli list`: each a fixed query with the
// columns that CSV and the text table print.
#pragma once

#include <string>
#include <vector>

namespace zarvo::cli {

struct Listing {
  std::string query;
  std::vector<std::string> csv_columns;
  std::vector<std::string> table_columns;
};

// How `list` prints its rows: a text table (the default), CSV (--csv) or JSON
// (--json).
enum class ListQueryOutput { kTable, kCsv, kJson };

const Listing& EncryptionListing();
const Listing& PackagesListing();

// osquery's schedule, printed by `zarvo-cli schedule`.
inline constexpr const char* kScheduleQuery =
    "select name, query, blacklisted, executions, interval, last_executed from osquery_schedule;";

}  // namespace zarvo::cli
