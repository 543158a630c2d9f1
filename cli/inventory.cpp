/*
 * Turns rows from the osquery daemon into the text that two commands print. A listing runs from
 * listOutput through executeRawQuery to the formatter its format picks, while scheduleOutput makes
 * its own client, judges the answer's status itself and prints indented JSON. Both functions hand
 * failures back as a Result whose message is ready to print; List and Schedule are the callers
 * that end the process on one. Row values come from outside, so the JSON path escapes them and the
 * CSV and table paths pass them through TerminalSafe.
 */
#include "cli/inventory.h"

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/env/env.h"
#include "foundation/json/markup_escape.h"
#include "foundation/osquery/identity.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"
#include "foundation/text/terminal_safe.h"
#include "texttable/table.h"

namespace zarvo::cli {
namespace {

// Spaces for each nesting level. A row's fields sit two levels deep, inside the array and the
// object, so they start after 8 spaces.
constexpr int kScheduleIndent = 4;

// Encodes the rows (keys in byte order, values texts; bytes that are not
// UTF-8 become U+FFFD rather than failing the whole listing).
Result<std::string> EncodeRows(const std::vector<Row>& rows, int indent) {
  // The JSON library reports its failures by throwing; they are caught here so that callers have
  // one failure path, the Result.
  try {
    nlohmann::json array = nlohmann::json::array();
    for (const Row& row : rows) array.push_back(row);
    std::string text = array.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    text = helpers::EscapeMarkupCharacters(std::move(text), helpers::LineSeparators::kEscape);
    return helpers::EscapeC1Controls(std::move(text)) + "\n";
  } catch (const std::exception& error) {
    return Fail(Error::New(error.what()));
  }
}

const std::string& ValueOf(const Row& row, const std::string& column) {
  // The function returns a reference, so the text for a missing column must outlive the call.
  static const std::string kEmpty;
  auto found = row.find(column);
  return found != row.end() ? found->second : kEmpty;
}

// Quoted as the value needs; its text made safe for a terminal (line feeds
// and tabs stay, other controls are shown escaped).
void AppendCSVField(std::string& out, const std::string& value) {
  const std::string safe = helpers::TerminalSafe(value);
  // The raw value decides, not the safe one: a lone carriage return has already become the four
  // characters \x0d in `safe`, yet its field is still quoted.
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out += safe;
    return;
  }
  out += '"';
  for (char c : safe) {
    // Doubling keeps an inner quote from ending the field: say "hi" is written as "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

Result<std::vector<Row>> executeRawQuery(Env& env, const std::string& query,
                                         std::chrono::milliseconds open_timeout) {
  // The listings show what any daemon on the socket answers; nothing they
  // print is believed as the device's identity.
  auto client = env.NewOsqueryClient(open_timeout, osquery::SocketTrust::kAnyOwner);
  if (!client) return Fail(Error::Wrap(client.error(), "Unable to connect to osquery."));
  // The result is checked only after the client is closed, so a failed query leaves no connection
  // open.
  auto rows = (*client)->Query(query);
  (*client)->Close();
  if (!rows) return Fail(Error::Wrap(rows.error(), "Error communicating with osqueryd."));
  return std::move(*rows);
}

Result<std::string> formatQueryRowsJSON(const std::vector<Row>& rows) {
  return EncodeRows(rows, -1);
}

Result<std::string> formatIndentedRowsJSON(const std::vector<Row>& rows) {
  return EncodeRows(rows, kScheduleIndent);
}

std::string formatQueryRowsCSV(const std::vector<Row>& rows,
                               const std::vector<std::string>& columns) {
  std::string out;
  // Header and rows share this writer, so they have the same number of fields. With five columns,
  // a row holding only name "odd" gives "odd,,,,".
  auto append_line = [&](auto&& field_of) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out += ',';
      AppendCSVField(out, field_of(c));
    }
    out += '\n';
  };
  append_line([&](size_t c) -> const std::string& { return columns[c]; });
  for (const Row& row : rows) {
    // The stated return type matters: plain deduction would copy each value.
    append_line([&](size_t c) -> const std::string& { return ValueOf(row, columns[c]); });
  }
  return out;
}

std::string formatQueryRowsTable(const std::vector<Row>& rows,
                                 const std::vector<std::string>& columns) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const Row& row : rows) {
    std::vector<std::string>& line = cells.emplace_back();
    line.reserve(columns.size());
    for (const std::string& column : columns)
      line.push_back(helpers::TerminalSafe(ValueOf(row, column)));
  }
  // Only the values were made safe above; the column names go to the renderer as they stand.
  return texttable::Render(columns, cells);
}

Result<std::string> listOutput(Env& env, const Listing& listing, const ListQueryOutput& format,
                               std::chrono::milliseconds open_timeout) {
  auto rows = executeRawQuery(env, listing.query, open_timeout);
  // The message ends where the fatal line ends.
  if (!rows)
    return Fail(Error::Formatted(fmt::format("Error executing query: {}", rows.error().Message()),
                                 rows.error()));
  // There is no default case, so a compiler that checks switches can point out a format added
  // without one.
  switch (format) {
    case ListQueryOutput::kJson: {
      auto text = formatQueryRowsJSON(*rows);
      if (!text) {
        return Fail(Error::Formatted(
            fmt::format("Error marshalling JSON string: {}", text.error().Message()),
            text.error()));
      }
      return text;
    }
    case ListQueryOutput::kTable:
      return formatQueryRowsTable(*rows, listing.table_columns);
    case ListQueryOutput::kCsv:
      return formatQueryRowsCSV(*rows, listing.csv_columns);
  }
  // The command line gives only the three formats (ListFormatOption); this is
  // reached only by a value cast from outside the enumeration.
  return Fail(Error::New(fmt::format("Unrecognized output format: {}", static_cast<int>(format))));
}

void List(const Listing& listing, const ListQueryOutput& format) {
  telemetry::Info(nullptr, "Running zarvo-cli list", telemetry::Fields{{"query", listing.query}});
  auto output = listOutput(Env::Default(), listing, format);
  if (!output) Fatal(output.error().Message());
  std::cout << *output << std::flush;
}

Result<std::string> scheduleOutput(Env& env, std::ostream& progress) {
  auto client = helpers::GetNewOsqueryClient(env, progress);
  if (!client) {
    return Fail(Error::Formatted(
        fmt::format("Error creating Thrift client: {}", client.error().Message()), client.error()));
  }
  // QueryRaw leaves the daemon's status to the caller, so an error reported by osquery still
  // arrives here as a response. The checks below must therefore all pass before the rows are used.
  auto response = (*client)->QueryRaw(kScheduleQuery);
  (*client)->Close();
  if (!response) {
    return Fail(Error::Formatted(
        fmt::format("Error communicating with osqueryd: {}", response.error().Message()),
        response.error()));
  }
  // An answer without a status is a broken exchange, not an empty schedule.
  if (!response->status) {
    return Fail(Error::New("Error communicating with osqueryd: query returned nil status"));
  }
  // Must follow the check for a missing status, which this line dereferences.
  if (response->status->code != 0) {
    return Fail(Error::New(fmt::format("osqueryd returned error: {}", response->status->message)));
  }
  auto text = formatIndentedRowsJSON(response->rows);
  if (!text) {
    return Fail(Error::Formatted(
        fmt::format("Could not parse schedule: {}", text.error().Message()), text.error()));
  }
  return text;
}

void Schedule() {
  telemetry::Info(nullptr, "Running zarvo-cli schedule", telemetry::Fields{});
  // Progress lines go to the same stream as the JSON and come before it.
  auto output = scheduleOutput(Env::Default(), std::cout);
  if (!output) Fatal(output.error().Message());
  std::cout << *output << std::flush;
}

}  // namespace zarvo::cli
