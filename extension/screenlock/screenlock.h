// zarvo_macos_screenlock: each selected user's screen-lock settings, asked
// of osquery's shell run as that user through launchctl (a macOS program;
// elsewhere the table yields no rows).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/server/table_plugin.h"
#include "foundation/exec/process.h"

namespace zarvo::screenlock {

// How long the per-user osquery run may take.
inline constexpr std::chrono::seconds kUserRunTimeout{5};
// How many uids one query may look at; those after them are ignored.
inline constexpr size_t kMaxUidsPerQuery = 64;

// Runs `program` with `args` bound to `context`; its standard output.
using CommandRunner = std::function<Result<std::string>(
    const Context& context, const std::string& program, const std::vector<std::string>& args)>;

// Runs a command vetted when possible: a refused vetting is reported the
// first time only (one query may name many users, and each would report
// it), and the command runs all the same, unvetted.
class SoftCheckedRunner {
 public:
  using Vet = std::function<Result<exec::Command>(const Context&, std::string_view,
                                                  std::vector<std::string>)>;
  using Report = std::function<void(const Error& refusal)>;
  SoftCheckedRunner(Vet vet, Report report) : vet_(std::move(vet)), report_(std::move(report)) {}

  Result<std::string> Run(const Context& context, const std::string& program,
                          const std::vector<std::string>& args);

 private:
  Vet vet_;
  Report report_;
  std::atomic<bool> reported_{false};
};

// The real runner: the process's SoftCheckedRunner over the executable
// vetting, reporting by telemetry ("cmd check failed - context").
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
