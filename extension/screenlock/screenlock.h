// zarvo_macos_screenlock: each selected user's screen-lock settings, asked
// of osquery's shell run as that user through launchctl (a macOS program;
// elsewhere the table yields no rows).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "extension/server/table_plugin.h"

namespace zarvo::screenlock {

// How long the per-user osquery run may take.
inline constexpr std::chrono::seconds kUserRunTimeout{5};

// Runs `program` with `args` bound to `context`; its standard output.
using CommandRunner = std::function<Result<std::string>(
    const Context& context, const std::string& program, const std::vector<std::string>& args)>;

// The real runner: vetted when possible (a refused vetting is reported by
// telemetry and the command runs all the same).
Result<std::string> RunSoftChecked(const Context& context, const std::string& program,
                                   const std::vector<std::string>& args);

Result<std::vector<extension::Row>> MacosScreenlockGenerate(
    const Context& context, const extension::Constraints& constraints);
Result<std::vector<extension::Row>> MacosScreenlockGenerateWith(
    const Context& context, const extension::Constraints& constraints, const CommandRunner& run);

// The rows of one user's run.
Result<std::vector<extension::Row>> screenlockForUID(const Context& context, const std::string& uid,
                                                     const CommandRunner& run = RunSoftChecked);

// A user id as it may go onto the command line: decimal digits only.
bool IsDecimalUid(const std::string& text);

}  // namespace zarvo::screenlock
