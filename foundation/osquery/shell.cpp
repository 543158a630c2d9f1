/*
 * Asks the osquery program, run once as a shell, for the machine's hardware UUID and decodes the
 * JSON it prints. A ShellRun carries the program path, the database path, the deadline and the
 * command maker into getHardwareUUIDWith, which does the work for both public overloads.
 * RealShellRun fills it with the shipped values, and the Env overload then replaces the paths and,
 * for an absolute program path, the vetting.
 */
#include "foundation/osquery/shell.h"

#include "foundation/env/env.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/exec/vetting.h"
#include "foundation/paths.h"

namespace zarvo::helpers {
namespace {

// Releases a context's resources on every return path.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  // A copy would call the same cancel function again when destroyed.
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context::CancelFunc cancel_;
};

}  // namespace

std::string OsquerydPath() { return paths::kOsqueryd; }
std::string OsqueryDatabasePath() { return paths::kOsqueryDatabase; }

// Decodes all or nothing: [{"uuid":"A"}] gives one row, [{"uuid":7}] fails with "found number",
// and [] succeeds with no rows. Parser exceptions end here and become errors.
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

ShellRun RealShellRun() {
  return ShellRun{OsquerydPath(), OsqueryDatabasePath(), kShellRunDeadline, CmdCheckExecContext};
}

Result<std::string> getHardwareUUIDWith(ShellDatabase database, const ShellRun& run) {
  auto [context, cancel] = Context::WithTimeout(Context::Background(), run.deadline);
  // The guard has to live until the function returns, since cancelling earlier would end the
  // context the command runs under.
  CancelOnExit release(cancel);

  // -S selects the shell instead of the daemon, and /dev/null stands in for an empty
  // configuration.
  std::vector<std::string> args = {"--config_path",    "/dev/null",
                                   "--disable_events", "-S",
                                   "--json",           "select uuid from system_info"};
  if (database == ShellDatabase::kAgents) {
    args.push_back("--database_path");
    args.push_back(run.database_path);
  } else {
    args.push_back("--disable-database");
  }

  auto command = run.make_command(context, run.osqueryd_path, std::move(args));
  if (!command) return Fail(Error::Wrap(command.error(), "unable to execute interactive osquery"));
  auto output = command->Output();
  if (!output) return Fail(Error::Wrap(output.error(), "unable to execute interactive osquery"));

  auto rows = DecodeShellRows(*output);
  if (!rows) return Fail(Error::Wrap(rows.error(), "could not parse JSON"));
  // An empty array decodes without error and is turned away here, as are two or more rows.
  if (rows->size() != 1) return Fail(Error::New("invalid result set"));
  const auto& row = rows->front();
  auto found = row.find("uuid");
  // A row without the column succeeds with an empty string, so callers must check for that
  // themselves.
  return found != row.end() ? found->second : std::string();
}

Result<std::string> GetHardwareUUID(Env& env, ShellDatabase database) {
  ShellRun run = RealShellRun();
  run.osqueryd_path = env.Places().osqueryd;
  run.database_path = env.Places().osquery_database;
  // The daemon is vetted in its own place's directory, as the agent's other
  // programs are: the shipped place lies in the allowed ones.
  const std::string& osqueryd = env.Places().osqueryd;
  if (!osqueryd.starts_with('/')) return getHardwareUUIDWith(database, run);
  // Keeps the trailing slash: "/var/zarvo/osqueryd" gives "/var/zarvo/".
  const std::string directory = osqueryd.substr(0, osqueryd.rfind('/') + 1);
  run.make_command = [directory](const Context& context, std::string_view name,
                                 std::vector<std::string> args) -> Result<exec::Command> {
    auto vetted = checkExecPermissions(name, {directory});
    if (!vetted) return Fail(vetted.error());
    // Runs the path that vetting returned, not the name it was given.
    return exec::Command(*vetted, std::move(args), context);
  };
  return getHardwareUUIDWith(database, run);
}

Result<std::string> GetHardwareUUID(ShellDatabase database) {
  return getHardwareUUIDWith(database, RealShellRun());
}

}  // namespace zarvo::helpers
