/*
 * Turns a parsed command line into calls on Operations. Dispatch walks a chain of command words
 * and runs the first one set, handing over option values as plain arguments. Most branches call
 * EnsureRoot before their operation, so its check comes before any work; status and update make no
 * such call here.
 */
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
  if (args.Flag("--json")) return "json";
  if (args.Flag("--csv")) return "csv";
  return "table";
}

// The order of the tests matters: "config update" sets both words, and testing "update" first
// would send it to the wrong operation.
void Dispatch(const ParsedCommandLine& args, Operations& ops) {
  if (args.Flag("check-registration")) {
    ops.EnsureRoot("check-registration");
    ops.CheckRegistration(AttemptsOption(args));
  } else if (args.Flag("config")) {
    ops.EnsureRoot("config");
    // "--base64=" without a code prints the configuration, just as plain "config" does.
    if (std::string code = args.Value("--base64"); !code.empty()) {
      if (auto status = ops.UpdateConfigWithRegistrationKey(code); !status) {
        Fatal(fmt::format("Unable to set config {}", status.error().Message()));
      }
    } else {
      ops.PrintConfig();
    }
  } else if (args.Flag("doctor")) {
    ops.EnsureRoot("doctor");
    ops.Doctor();
  } else if (args.Flag("list")) {
    ops.EnsureRoot("list");
    const Listing& listing = args.Flag("encryption") ? EncryptionListing() : PackagesListing();
    ops.List(listing, ListFormatOption(args));
  } else if (args.Flag("register")) {
    ops.EnsureRoot("register");
    ops.Register(args.Value("--registration-key"), args.Value("--secret"), args.Value("--email"),
                 /*check_enrolled=*/true);
  } else if (args.Flag("reset")) {
    ops.EnsureRoot("reset");
    ops.Reset();
  } else if (args.Flag("schedule")) {
    ops.EnsureRoot("schedule");
    ops.Schedule();
  } else if (args.Flag("start")) {
    ops.EnsureRoot("start");
    ops.Start();
  } else if (args.Flag("status")) {
    ops.ShowStatus();
  } else if (args.Flag("stop")) {
    ops.EnsureRoot("stop");
    ops.Stop();
  } else if (args.Flag("uninstall")) {
    ops.EnsureRoot("uninstall");
    ops.Uninstall(args.Flag("--deactivate"), args.Value("--secret"));
  } else if (args.Flag("update")) {
    if (args.Flag("--auto")) {
      // --auto and --target exclude each other in the usage text, so at most one applies. With
      // neither, or with "--target=", the available versions are listed.
      ops.UpdateAuto();
    } else if (std::string target = args.Value("--target"); !target.empty()) {
      ops.UpdateToTarget(target);
    } else {
      ops.ListAvailableVersions(std::string(buildflags::Version));
    }
  } else if (args.Flag("telemetry")) {
    ops.EnsureRoot("telemetry");
    ops.ReportOperationLogs(args.Value("--metadata"), args.Flag("--log"));
  }
}

}  // namespace zarvo::cli
