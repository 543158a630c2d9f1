// What a table offers osquery: its name, its columns and a row generator.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"

namespace zarvo::extension {

// One row: column name to text; osquery converts the texts to the column types.
using Row = std::map<std::string, std::string>;

// One term of a query's WHERE clause as osquery passes it on: SQLite's
// operator code and the value's text.
struct Constraint {
  int op = 0;
  std::string expr;
};
// Column name to the constraints on it.
using Constraints = std::map<std::string, std::vector<Constraint>>;

using RowGenerator = std::function<Result<std::vector<Row>>(const Context&, const Constraints&)>;

struct Column {
  std::string name;
  std::string type;  // osquery's type name: TEXT, INTEGER, BIGINT, ...
};

struct TablePlugin {
  std::string name;
  std::vector<Column> columns;
  RowGenerator generate;
};

// The route sent to osquery for the table: one entry per column.
std::vector<Row> TableRoute(const TablePlugin& table);

}  // namespace zarvo::extension
