#include "cli/dispatch.h"

#include <charconv>

#include <fmt/format.h>

#include "foundation/buildflags/buildflags.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {

int AttemptsOption(const ParsedCommandLine& args) {
  std::string text = args.Value("--attempts");
  // from_chars accepts a minus sign but no plus, so "+5" is read as "5".
  if (text.starts_with('+')) text.erase(0, 1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: "3x" stops before the x and gives 1, just like "abc" or
  // "0".
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return 1;
  }
  // Values beyond int are out of the accepted range either way; keep their sign.
  if (value > 1'000'000) return 1'000'000;
  if (value < -1'000'000) return -1'000'000;
  return static_cast<int>(value);
}

ListQueryOutput ListFormatOption(const ParsedCommandLine& args) {
  if (args.Flag("--json")) return ListQueryOutput::kJson;
  if (args.Flag("--csv")) return ListQueryOutput::kCsv;
  return ListQueryOutput::kTable;
}

namespace {

// One command word: whether it needs root (checked before its handler runs)
// and what runs it.
struct CommandEntry {
  const char* word;
  bool needs_root;
  void (*run)(const ParsedCommandLine& args, Operations& ops);
};

// In the order the words are tried; the command-line parser sets exactly one.
constexpr CommandEntry kCommands[] = {
    {"check-registration", true,
     [](const ParsedCommandLine& args, Operations& ops) {
       ops.CheckRegistration(AttemptsOption(args));
     }},
    {"config", true,
     [](const ParsedCommandLine& args, Operations& ops) {
       if (std::string code = args.Value("--base64"); !code.empty()) {
         if (auto status = ops.UpdateConfigWithRegistrationKey(code); !status) {
           Fatal(fmt::format("Unable to set config {}", status.error().Message()));
         }
       } else {
         ops.PrintConfig();
       }
     }},
    {"doctor", true, [](const ParsedCommandLine&, Operations& ops) { ops.Doctor(); }},
    {"list", true,
     [](const ParsedCommandLine& args, Operations& ops) {
       const Listing& listing = args.Flag("encryption") ? EncryptionListing() : PackagesListing();
       ops.List(listing, ListFormatOption(args));
     }},
    {"register", true,
     [](const ParsedCommandLine& args, Operations& ops) {
       ops.Register(args.Value("--registration-key"), args.Value("--secret"), args.Value("--email"),
                    /*check_enrolled=*/true);
     }},
    {"reset", true, [](const ParsedCommandLine&, Operations& ops) { ops.Reset(); }},
    {"schedule", true, [](const ParsedCommandLine&, Operations& ops) { ops.Schedule(); }},
    {"start", true, [](const ParsedCommandLine&, Operations& ops) { ops.Start(); }},
    {"status", false, [](const ParsedCommandLine&, Operations& ops) { ops.ShowStatus(); }},
    {"stop", true, [](const ParsedCommandLine&, Operations& ops) { ops.Stop(); }},
    {"uninstall", true,
     [](const ParsedCommandLine& args, Operations& ops) {
       ops.Uninstall(args.Flag("--deactivate"), args.Value("--secret"));
     }},
    {"update", false,
     [](const ParsedCommandLine& args, Operations& ops) {
       if (args.Flag("--auto")) {
         ops.UpdateAuto();
       } else if (std::string target = args.Value("--target"); !target.empty()) {
         ops.UpdateToTarget(target);
       } else {
         ops.ListAvailableVersions(std::string(buildflags::Version));
       }
     }},
    {"telemetry", true,
     [](const ParsedCommandLine& args, Operations& ops) {
       ops.ReportOperationLogs(args.Value("--metadata"), args.Flag("--log"));
     }},
};

}  // namespace

void Dispatch(const ParsedCommandLine& args, Operations& ops) {
  for (const CommandEntry& command : kCommands) {
    if (!args.Flag(command.word)) continue;
    if (command.needs_root) ops.EnsureRoot(command.word);
    command.run(args, ops);
    return;
  }
}

}  // namespace zarvo::cli
