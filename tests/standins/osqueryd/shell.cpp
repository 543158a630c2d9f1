// Shell mode: one query from the fixture, printed as a JSON array.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <regex>

#include "tests/standins/osqueryd/fixture.h"
#include "tests/standins/osqueryd/standin.h"

namespace zarvo::standin {
namespace {

// The rows as osquery's shell prints them with --json: one object per line.
std::string FormatRows(const Json& rows) {
  // The separator goes before every row but the first, so no comma trails. An empty array prints
  // "[", a blank line and "]".
  std::string text = "[\n";
  bool first = true;
  for (const auto& row : rows) {
    if (!first) text += ",\n";
    first = false;
    text += "  " + row.dump();
  }
  text += "\n]\n";
  return text;
}

int Failure(const std::string& message) {
  std::cerr << "Error: " << message << std::endl;
  return 1;
}

}  // namespace

// Takes the word after the first "from", in any letter case: "select a FROM foo" gives "no such
// table: foo". Without one, as in "select 1", the whole query is quoted in a syntax error.
std::string UnknownQueryMessage(const std::string& sql) {
  static const std::regex from(R"(\bfrom\s+([A-Za-z0-9_]+))", std::regex::icase);
  std::smatch match;
  if (std::regex_search(sql, match, from)) return "no such table: " + match[1].str();
  return "near \"" + sql + "\": syntax error";
}

int RunShell(const Options& options) {
  Fixture fixture(options.fixture);
  auto loaded = fixture.Load();
  Json args = Json::array();
  for (const auto& arg : options.args) args.push_back(arg);
  Fixture::Log(loaded.doc, Json{{"mode", "shell"}, {"args", args}});
  if (!loaded.error.empty()) return Failure(loaded.error);

  const Json* entry = FindEntry(loaded.doc, "shell", options.sql);
  // The shell section is searched first, so a query can answer differently here than it does from
  // the shared queries section.
  if (entry == nullptr) entry = FindEntry(loaded.doc, "queries", options.sql);
  if (entry == nullptr || !entry->is_object()) return Failure(UnknownQueryMessage(options.sql));

  Pause(*entry);
  if (auto err = entry->find("stderr"); err != entry->end() && err->is_string()) {
    std::cerr << err->get<std::string>();
  }
  // Literal stdout text wins over a status, and a failing status wins over rows. A null status is
  // not an object, so it falls through to the rows.
  if (auto out = entry->find("stdout"); out != entry->end() && out->is_string()) {
    std::cout << out->get<std::string>();
  } else if (auto status = entry->find("status");
             status != entry->end() && status->is_object() && status->value("code", 0) != 0) {
    std::cout.flush();
    return Failure(status->value("message", std::string("query failed")));
  } else {
    auto rows = RowsOf(fixture, *entry);
    if (!rows.error.empty()) return Failure(rows.error);
    std::cout << FormatRows(rows.rows);
  }
  std::cout.flush();
  // Reached after stdout text or rows; a failing status has already returned 1, whatever "exit"
  // says.
  return entry->value("exit", 0);
}

}  // namespace zarvo::standin
