// Dispatch of zarvo-cli's command words to the operations behind them.
#pragma once

#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/listings.h"
#include "foundation/errors/error.h"

namespace zarvo::cli {

// The operations behind the command words, in dispatch order. Operations that
// end the process themselves (their own status or a fatal end) never return.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual void EnsureRoot(std::string_view command) = 0;
  virtual void CheckRegistration(int attempts) = 0;
  virtual Status UpdateConfigWithRegistrationKey(const std::string& code) = 0;
  virtual void PrintConfig() = 0;
  virtual void Doctor() = 0;
  virtual void List(const Listing& listing, const ListQueryOutput& format) = 0;
  virtual void Register(const std::string& registration_key, const std::string& secret,
                        const std::string& email, bool check_enrolled) = 0;
  virtual void Reset() = 0;
  virtual void Schedule() = 0;
  virtual void Start() = 0;
  virtual void ShowStatus() = 0;  // `status`
  virtual void Stop() = 0;
  virtual void Uninstall(bool deactivate, const std::string& secret) = 0;
  virtual void UpdateAuto() = 0;
  virtual void UpdateToTarget(const std::string& target) = 0;
  virtual void ListAvailableVersions(const std::string& current_version) = 0;
  virtual void ReportOperationLogs(const std::string& metadata, bool include_logs) = 0;
};

// --attempts: 1 when absent, not an integer, or 0; any other value as given.
int AttemptsOption(const ParsedCommandLine& args);
// kJson with --json, else kCsv with --csv, else kTable: the only place the
// format is read from the command line.
ListQueryOutput ListFormatOption(const ParsedCommandLine& args);

// Runs the first command word that is set, after the root check when the
// command needs root. Returns when the operation returns.
void Dispatch(const ParsedCommandLine& args, Operations& operations);

}  // namespace zarvo::cli
