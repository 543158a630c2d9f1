/*
 * Turns the command line into an Invocation that says what to do and what to print, leaving the
 * printing and the exit status to the caller. An empty list gives the default, supervise; a lone
 * known option gives its text; the rest is a usage error naming one argument.
 */
#include "warden/options.h"

namespace zarvo::warden {
namespace {

constexpr std::string_view kUsage =
    "Usage: warden [--help | --version]\n"
    "\n"
    "The supervisor of the Zarvo Device Monitor: keeps the osquery launcher\n"
    "(/var/zarvo/launcher) running. It is started by zarvo.service, or by\n"
    "/etc/init.d/zarvo where systemd is not running; only one runs at a time\n"
    "(/var/run/warden.pid).\n"
    "\n"
    "  --help     Show this help\n"
    "  --version  Show the version\n";

}  // namespace

Invocation ParseArguments(const std::vector<std::string>& args, std::string_view version) {
  if (args.empty()) return {};
  if (args.size() == 1 && args[0] == "--help") {
    return {Invocation::Kind::kPrint, std::string(kUsage)};
  }
  if (args.size() == 1 && args[0] == "--version") {
    return {Invocation::Kind::kPrint, std::string(version) + "\n"};
  }
  // A known option gets here only with more arguments after it, so args[1] exists: "--help
  // --version" blames "--version", while "run --help" blames "run".
  const bool known = args[0] == "--help" || args[0] == "--version";
  const std::string& unexpected = known ? args[1] : args[0];
  // Outside text goes back only as far as it is printable.
  std::string shown;
  // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
  // characters.
  for (char c : unexpected) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return {Invocation::Kind::kUsageError,
          "warden: unexpected argument \"" + shown + "\"\n\n" + std::string(kUsage)};
}

std::string VersionText(std::string_view version, std::string_view environment) {
  if (environment == "prod") return std::string(version);
  return std::string(version) + "-(" + std::string(environment) + ")";
}

}  // namespace zarvo::warden
