// Drives the real telemetry functions from the command line so that
// black-box tests can observe them against the stand-in service:
//   telemetry_probe ACTION...
// where each ACTION is one of
//   info:MESSAGE      rate-limited Info
//   dev-info:MESSAGE  rate-limited info as a build for the "dev" environment
//                     sends it (the real file, service and osquery otherwise)
//   free:MESSAGE      InfoNoRateLimiting
//   error:MESSAGE     rate-limited Error with the error "probe failure"
//   field:KEY=VALUE   a caller field for the next message
//   soft:PROGRAM      SoftCmdCheckExec(PROGRAM), then run it; prints the outcome
//   sh:COMMAND        runs a shell command (to change the world between sends)
// Every send is awaited before the next action, so the order is fixed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "foundation/env/system_env.h"
#include "foundation/http/client.h"
#include "foundation/telemetry/sender.h"
#include "foundation/telemetry/telemetry.h"

int main(int argc, char** argv) {
  using namespace zarvo;
  using namespace std::chrono_literals;
  // The pinned client in process, as zarvo-cli-commands sends.
  SystemEnv::Install({.pinned_client = helpers::MakePinnedClient,
                      .system_trust_client = nullptr,
                      .osquery_client = nullptr});
  telemetry::Fields fields;
  for (int i = 1; i < argc; ++i) {
    std::string action = argv[i];
    auto colon = action.find(':');
    std::string verb = action.substr(0, colon);
    std::string text = colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "field") {
      auto equals = text.find('=');
      fields[text.substr(0, equals)] = text.substr(equals + 1);
      continue;
    }
    if (verb == "dev-info") {
      telemetry::Sender dev(Env::Default(), "dev");
      auto sent = dev.blockingSendMessage(nullptr, telemetry::Severity::kInfo, text, fields,
                                          telemetry::RateLimit::kApplied);
      if (!sent) std::cout << "not sent: " << sent.error().Message() << "\n";
    } else if (verb == "info") {
      telemetry::Info(nullptr, text, fields);
    } else if (verb == "free") {
      telemetry::InfoNoRateLimiting(nullptr, text, fields);
    } else if (verb == "error") {
      telemetry::Error(nullptr, Error::New("probe failure"), text, fields);
    } else if (verb == "soft") {
      auto soft = telemetry::SoftCmdCheckExec(text, {});
      std::cout << "refused: " << (soft.refusal ? soft.refusal->Message() : "no") << "\n";
      auto ran = soft.command.Run();
      std::cout << "ran: " << (ran ? "ok" : ran.error().Message()) << "\n";
    } else if (verb == "sh") {
      if (std::system(text.c_str()) != 0) std::cout << "sh failed: " << text << "\n";
    } else {
      std::cerr << "unknown action " << action << "\n";
      return 2;
    }
    fields.clear();
    if (!telemetry::BlockUntilTelemetrySends(15s)) std::cout << "send still pending\n";
  }
  std::cout.flush();
  std::_Exit(0);
}
