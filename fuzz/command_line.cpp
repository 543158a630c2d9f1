// zarvo-cli's command line: the arguments (the input split at NUL bytes)
// are scrubbed of secret values as the process's own argv would be, parsed
// against the usage text, and the parsed line dispatched to operations that
// run nothing but the parsers of the values they are given. The scrub must
// change nothing but bytes it turns into "*", and must leave no value that
// the parse gives a secret option where it stood; a line that parses must
// reach exactly one operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ranges>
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
    (void)update::extractVersionFromTargetPathFor(update::targetPathFor(target, "deb"), "deb");
  }
  void ListAvailableVersions(const std::string&) override { ++operations; }
  void ReportOperationLogs(const std::string& metadata, bool) override {
    ++operations;
    (void)cli::DecodeOperationMetadata(metadata);
  }
};

// The arguments that show `value`: as a whole argument, or after the "="
// of an option.
int Showing(const std::vector<std::string>& arguments, const std::string& value) {
  int count = 0;
  for (const auto& argument : arguments) {
    const size_t equals = argument.find('=');
    if (argument == value || (argument.starts_with("--") && equals != std::string::npos &&
                              argument.compare(equals + 1, std::string::npos, value) == 0)) {
      ++count;
    }
  }
  return count;
}

// The scrub turns bytes into "*" and does nothing else.
bool OnlyMasked(const std::string& before, const std::string& after) {
  if (before.size() != after.size()) return false;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i] && after[i] != '*') return false;
  }
  return true;
}

// The parse is the judge of which values are secrets: each one the parsed
// line gives a secret option must be gone from the argument that carried it.
// A value that another argument shows too (the same text given for
// --email) stays visible there, so the count of arguments showing it must
// drop by one for each secret option that has it.
void CheckScrubbed(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& scrubbed, const cli::ParsedCommandLine& parsed) {
  if (scrubbed.size() != arguments.size()) std::abort();
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!OnlyMasked(arguments[i], scrubbed[i])) std::abort();
  }
  for (const std::string_view name : cli::kSecretOptions) {
    const std::string option(name);
    if (!parsed.Given(option)) continue;
    const std::string value = parsed.Value(option);
    if (value.find_first_not_of('*') == std::string::npos) continue;  // nothing to hide
    const auto same = std::ranges::count_if(cli::kSecretOptions, [&](std::string_view other) {
      return parsed.Given(std::string(other)) && parsed.Value(std::string(other)) == value;
    });
    if (Showing(scrubbed, value) + same > Showing(arguments, value)) std::abort();
  }
}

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
  // The copy keeps every value for the parse; argv keeps none of the secrets.
  if (cli::TakeArguments(static_cast<int>(argv.size()), argv.data()) != args) std::abort();
  const std::vector<std::string> scrubbed(storage.begin() + 1, storage.end());

  cli::ParseOutcome outcome = cli::ParseCommandLine(args, "2.18.0");
  if (outcome.kind == cli::ParseOutcome::Kind::kFatal) std::abort();  // the usage text is ours
  if (outcome.kind != cli::ParseOutcome::Kind::kRun) return 0;
  CheckScrubbed(args, scrubbed, outcome.parsed);

  ParsingOperations operations;
  cli::Dispatch(outcome.parsed, operations);
  if (operations.operations != 1) std::abort();
  return 0;
}
