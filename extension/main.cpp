// osquery-zarvo.ext: the osquery extension that adds the zarvo_* tables.
// osquery starts it with --socket, --timeout, --interval [and --verbose];
// it registers its tables on the daemon's socket, serves them, and ends
// when the daemon asks it to (status 0) or stops answering (status 1).
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "extension/options.h"
#include "extension/plugins.h"
#include "extension/server/extension_server.h"
#include "extension/tables_client.h"
#include "foundation/telemetry/poster_client.h"
#include "foundation/terminate/terminate.h"

namespace {

constexpr const char* kProgramName = "osquery-zarvo.ext";
constexpr const char* kExtensionName = "zarvo_extensions";
// Time-outs beyond what a socket time-out can hold are cut to it.
constexpr int64_t kMaxTimeoutSeconds = 2'147'483;
// Each connection is served on a thread of its own; with an allocation arena
// per thread, memory freed after a large answer stays spread over several
// arenas. Calls are short and few at a time, so one arena is enough.
constexpr int kMallocArenas = 1;

}  // namespace

int main(int argc, char** argv) {
  using namespace zarvo;
  // Its telemetry is posted by zarvo-post: this program maps no TLS library.
  telemetry::InstallPosterEnv();
  // A peer that hangs up mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::mallopt(M_ARENA_MAX, kMallocArenas);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = extension::ParseOptions(args, kProgramName);
  if (parsed.outcome != extension::ParsedOptions::Outcome::kRun) {
    std::fputs(parsed.text.c_str(), stderr);
    return parsed.outcome == extension::ParsedOptions::Outcome::kHelp
               ? extension::kHelpStatus
               : extension::kUsageErrorStatus;
  }
  const auto timeout = std::chrono::milliseconds(
      std::clamp<int64_t>(parsed.options.timeout_seconds, -kMaxTimeoutSeconds, kMaxTimeoutSeconds) *
      1000);

  auto server = extension::ExtensionServer::Create(kExtensionName, parsed.options.socket, timeout);
  if (!server) Fatal(fmt::format("Error creating extension: {}", server.error().Message()));

  auto client = extension::TablesClient::Open(parsed.options.socket, timeout);
  if (!client)
    Fatal(fmt::format("Error creating client for extensions: {}", client.error().Message()));

  (*server)->RegisterPlugins(extension::allPlugins(**client));
  if (auto ran = (*server)->Run(); !ran) Fatal(ran.error().Message());
  (*client)->Close();
  ExitNow(0);
}
