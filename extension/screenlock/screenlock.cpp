/*
 * Answers a screen-lock query by running osqueryd once for each user id named in the query's uid
 * constraints. Each id is checked, put on a launchctl command line, and the JSON printed by that
 * run becomes rows labelled with the id. The command runner is passed in as a function; the
 * default one shares a single SoftCheckedRunner across the process, so its report-once flag spans
 * queries.
 */
#include "extension/screenlock/screenlock.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "foundation/exec/vetting.h"
#include "foundation/osquery/identity.h"
#include "foundation/telemetry/telemetry.h"

namespace zarvo::screenlock {

namespace {

// Ten digits hold every 32-bit user id.
constexpr size_t kMaxUidDigits = 10;

}  // namespace

// The length check comes first so that std::stoull cannot throw: ten digits fit in 64 bits. The
// last comparison then settles ten-digit texts: "4294967295" passes and "4294967296" does not.
bool IsDecimalUid(const std::string& text) {
  if (text.empty() || text.size() > kMaxUidDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoull(text) <= UINT32_MAX;
}

Result<std::string> SoftCheckedRunner::Run(const Context& context, const std::string& program,
                                           const std::vector<std::string>& args) {
  auto vetted = vet_(context, program, args);
  if (vetted) return vetted->Output();
  // The exchange sets the flag and returns its former value in one step, so of several threads
  // refused at once only one sees false and reports.
  if (!reported_.exchange(true)) report_(vetted.error());
  return helpers::UncheckedCommand(program, args, context).Output();
}

Result<std::string> RunSoftChecked(const Context& context, const std::string& program,
                                   const std::vector<std::string>& args) {
  // Never destroyed: a generator may still run while the process ends.
  static auto* runner = new SoftCheckedRunner(
      [](const Context& context, std::string_view name, std::vector<std::string> args) {
        return helpers::CmdCheckExecContext(context, name, std::move(args));
      },
      [](const Error& refusal) {
        telemetry::InfoNoRateLimiting(nullptr, "cmd check failed - context",
                                      telemetry::Fields{{"err", refusal.Message()}});
      });
  return runner->Run(context, program, args);
}

Result<std::vector<extension::Row>> screenlockForUID(const Context& context, const std::string& uid,
                                                     const CommandRunner& run) {
  auto [limited, cancel] = Context::WithTimeout(context, kUserRunTimeout);
  std::vector<std::string> args = {"asuser",
                                   uid,
                                   helpers::OsquerydPath(),
                                   "--config_path",
                                   "/dev/null",
                                   "--disable_events",
                                   "--disable_database",
                                   "--disable_audit",
                                   "--ephemeral",
                                   "-S",
                                   "--json",
                                   "select enabled, grace_period from screenlock"};
  auto output = run(limited, "launchctl", args);
  // Called before the result is looked at, so that success and failure both release the time
  // limit.
  cancel();
  if (!output) return Fail(Error::Wrap(output.error(), "running osquery"));

  std::vector<extension::Row> rows;
  try {
    // A Row holds texts only, so a number as a value, as in [{"enabled":1}], throws just as
    // malformed JSON does, and the user's whole answer is dropped.
    rows = nlohmann::json::parse(*output).get<std::vector<extension::Row>>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Wrap(Error::Plain(e.what()), "unmarshalling json"));
  }
  return rows;
}

Result<std::vector<extension::Row>> MacosScreenlockGenerateWith(
    const Context& context, const extension::Constraints& constraints, const CommandRunner& run) {
  auto uids = constraints.find("uid");
  if (uids == constraints.end() || uids->second.empty()) {
    return Fail(Error::New("The zarvo_macos_screenlock table requires a UID"));
  }
  std::vector<extension::Row> rows;
  // Counts only the ids that pass IsDecimalUid. The test below compares before it increments, so
  // counts 0 to 63 go through and the 65th valid id ends the loop.
  size_t looked_at = 0;
  for (const auto& constraint : uids->second) {
    // The text goes onto a command line: anything but a plain user id is skipped.
    if (!IsDecimalUid(constraint.expr)) continue;
    // A bounded number of users: each costs a process.
    if (looked_at++ == kMaxUidsPerQuery) break;
    auto user_rows = screenlockForUID(context, constraint.expr, run);
    // One user's failed run leaves the other users' rows in place, and the query still succeeds.
    if (!user_rows) continue;
    for (auto& row : *user_rows) {
      row["uid"] = constraint.expr;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Result<std::vector<extension::Row>> MacosScreenlockGenerate(
    const Context& context, const extension::Constraints& constraints) {
  return MacosScreenlockGenerateWith(context, constraints, RunSoftChecked);
}

}  // namespace zarvo::screenlock
