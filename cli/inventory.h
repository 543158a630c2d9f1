// `zarvo-cli list (encryption|packages) [--json | --csv]` and
// `zarvo-cli schedule`: what the agent's osquery daemon sees, asked over its
// extension socket and printed as a text table, CSV or JSON.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "cli/listings.h"
#include "foundation/errors/error.h"
#include "foundation/osquery/row.h"
#include "foundation/paths.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

using osquery::Row;

// Runs `query` on a fresh client of the env's daemon socket (one try within
// `open_timeout`, whoever owns the socket), closed afterwards.
Result<std::vector<Row>> executeRawQuery(
    Env& env, const std::string& query,
    std::chrono::milliseconds open_timeout = paths::kOsquerySocketWait);

// The listings' texts, each ending in a line feed. The JSON forms give the
// fatal message when encoding fails.
//
// Compact JSON: an array of objects, keys in byte order, every value a text;
// <, >, &, U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028 and
// \u2029 so that the output is safe to paste into HTML and JavaScript.
Result<std::string> formatQueryRowsJSON(const std::vector<Row>& rows);
// The same indented by four spaces a level, "key": "value".
Result<std::string> formatIndentedRowsJSON(const std::vector<Row>& rows);
// The column names, then each row's values of those columns, joined by ",".
// A value holding a comma, a double quote or a line break is quoted (its
// quotes doubled) so that it stays one field; all others are written as
// they are.
std::string formatQueryRowsCSV(const std::vector<Row>& rows,
                               const std::vector<std::string>& columns);
// A text table of the columns (texttable::Render).
std::string formatQueryRowsTable(const std::vector<Row>& rows,
                                 const std::vector<std::string>& columns);

// What a listing prints, or its fatal message as the error.
Result<std::string> listOutput(Env& env, const Listing& listing, const ListQueryOutput& format,
                               std::chrono::milliseconds open_timeout = paths::kOsquerySocketWait);

// `list`: reports the run, prints the listing; a failure ends the process.
void List(const Listing& listing, const ListQueryOutput& format);

// What `schedule` prints after the client's progress lines (those of
// helpers::GetNewOsqueryClient, to `progress`), or its fatal message as the
// error.
Result<std::string> scheduleOutput(Env& env, std::ostream& progress);

// `schedule`: reports the run, prints osquery's schedule as indented JSON; a
// failure ends the process.
void Schedule();

}  // namespace zarvo::cli
