#include "foundation/osquery/shell.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/env/env.h"
#include "foundation/paths.h"

namespace zarvo::helpers {
namespace {

// Releases a context's resources on every return path.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context::CancelFunc cancel_;
};

}  // namespace

std::string OsquerydPath() { return paths::kOsqueryd; }

Result<std::vector<osquery::Row>> DecodeShellRows(const std::string& output) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Plain(e.what()));
  }
  auto shape_error = [](const nlohmann::json& found) {
    return Fail(Error::Plain(
        fmt::format("expected an array of objects with text values, found {}", found.type_name())));
  };
  if (!parsed.is_array()) return shape_error(parsed);
  std::vector<osquery::Row> rows;
  for (const auto& item : parsed) {
    if (!item.is_object()) return shape_error(item);
    osquery::Row row;
    for (const auto& [key, value] : item.items()) {
      if (!value.is_string()) return shape_error(value);
      row.emplace(key, value.get<std::string>());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::string> GetHardwareUUID(Env& env, ShellDatabase database,
                                    std::chrono::milliseconds deadline,
                                    const CommandMaker& make_command) {
  auto [context, cancel] = Context::WithTimeout(Context::Background(), deadline);
  CancelOnExit release(cancel);

  std::vector<std::string> args = {"--config_path",    "/dev/null",
                                   "--disable_events", "-S",
                                   "--json",           "select uuid from system_info"};
  if (database == ShellDatabase::kAgents) {
    args.push_back("--database_path");
    args.push_back(env.Places().osquery_database);
  } else {
    args.push_back("--disable-database");
  }

  auto command = make_command(context, env.Places().osqueryd, std::move(args));
  if (!command) return Fail(Error::Wrap(command.error(), "unable to execute interactive osquery"));
  auto output = env.CommandOutput(*command);
  if (!output) return Fail(Error::Wrap(output.error(), "unable to execute interactive osquery"));

  auto rows = DecodeShellRows(*output);
  if (!rows) return Fail(Error::Wrap(rows.error(), "could not parse JSON"));
  if (rows->size() != 1) return Fail(Error::New("invalid result set"));
  const auto& row = rows->front();
  auto found = row.find("uuid");
  return found != row.end() ? found->second : std::string();
}

}  // namespace zarvo::helpers
