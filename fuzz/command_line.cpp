// zarvo-cli's command line: the arguments (the input split at NUL bytes)
// are parsed against the usage text, the secret values scrubbed from a copy
// of argv, and the parsed line dispatched to operations that run nothing but
// the parsers of the values they are given. A line that parses must reach
// exactly one operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "cli/operation_logs.h"
#include "foundation/config/config.h"
#include "update/targets.h"

namespace {

using namespace zarvo;

// docopt's matching grows quickly with the number of arguments.
constexpr size_t kMaxArguments = 16;

class ParsingOperations final : public cli::Operations {
 public:
  int operations = 0;

  void EnsureRoot(std::string_view) override {}
  void CheckRegistration(int attempts) override {
    ++operations;
    if (attempts == 0) std::abort();  // the option never gives 0 attempts
  }
  Status UpdateConfigWithRegistrationKey(const std::string& code) override {
    ++operations;
    (void)helpers::DecodeRegistrationCodeConfig(code);
    return {};
  }
  void PrintConfig() override { ++operations; }
  void Doctor() override { ++operations; }
  void List(const cli::Listing&, const cli::ListQueryOutput&) override { ++operations; }
  void Register(const std::string& registration_key, const std::string&, const std::string&,
                bool) override {
    ++operations;
    if (!registration_key.empty()) (void)helpers::DecodeRegistrationKey(registration_key);
  }
  void Reset() override { ++operations; }
  void Schedule() override { ++operations; }
  void Start() override { ++operations; }
  void ShowStatus() override { ++operations; }
  void Stop() override { ++operations; }
  void Uninstall(bool, const std::string&) override { ++operations; }
  void UpdateAuto() override { ++operations; }
  void UpdateToTarget(const std::string& target) override {
    ++operations;
    (void)update::extractVersionFromTargetPath(update::targetPathFor(target, "deb"), "deb");
  }
  void ListAvailableVersions(const std::string&) override { ++operations; }
  void ReportOperationLogs(const std::string& metadata, bool) override {
    ++operations;
    (void)cli::DecodeOperationMetadata(metadata);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < kMaxArguments) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  // argv as the process has it: the program name, then NUL-terminated arguments.
  std::vector<std::string> storage = {"zarvo-cli"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  if (cli::TakeArguments(static_cast<int>(argv.size()), argv.data()) != args) std::abort();

  cli::ParseOutcome outcome = cli::ParseCommandLine(args, "2.18.0");
  if (outcome.kind == cli::ParseOutcome::Kind::kFatal) std::abort();  // the usage text is ours
  if (outcome.kind != cli::ParseOutcome::Kind::kRun) return 0;

  ParsingOperations operations;
  cli::Dispatch(outcome.parsed, operations);
  if (operations.operations != 1) std::abort();
  return 0;
}
