#include "extension/server/query_context.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace zarvo::extension {

namespace {

using Json = nlohmann::json;

Error Malformed(std::string_view what) { return Error::New(std::string(what)); }

}  // namespace

std::vector<Row> TableRoute(const TablePlugin& table) {
  std::vector<Row> route;
  route.reserve(table.columns.size());
  for (const auto& column : table.columns) {
    route.push_back({{"id", "column"}, {"name", column.name}, {"type", column.type}, {"op", "0"}});
  }
  return route;
}

Result<Constraints> ParseQueryContext(std::string_view json_text) {
  Json doc;
  try {
    doc = Json::parse(json_text);
  } catch (const Json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!doc.is_object()) return Fail(Malformed("context is not a JSON object"));
  Constraints constraints;
  auto list = doc.find("constraints");
  if (list == doc.end() || list->is_null()) return constraints;
  if (!list->is_array()) return Fail(Malformed("\"constraints\" is not an array"));
  for (const auto& column : *list) {
    if (!column.is_object()) return Fail(Malformed("a constraint entry is not an object"));
    auto name = column.find("name");
    if (name == column.end() || !name->is_string()) {
      return Fail(Malformed("a constraint entry has no \"name\" text"));
    }
    auto terms = column.find("list");
    if (terms == column.end() || !terms->is_array()) {
      return Fail(Malformed("a constraint entry has no \"list\" array"));
    }
    for (const auto& term : *terms) {
      if (!term.is_object()) return Fail(Malformed("a constraint is not an object"));
      auto op = term.find("op");
      auto expr = term.find("expr");
      if (op == term.end() || !op->is_number_integer() || op->get<int64_t>() < INT32_MIN ||
          op->get<int64_t>() > INT32_MAX) {
        return Fail(Malformed("a constraint has no integer \"op\""));
      }
      if (expr == term.end() || !expr->is_string()) {
        return Fail(Malformed("a constraint has no \"expr\" text"));
      }
      constraints[name->get<std::string>()].push_back(
          Constraint{op->get<int>(), expr->get<std::string>()});
    }
  }
  return constraints;
}

}  // namespace zarvo::extension
